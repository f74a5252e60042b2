// The application state: created once by the setup step and shared by every
// command for the life of the process. Commands receive a reference; none
// replaces it. Everything here is safe to use from any thread: the settings
// sit behind their own lock and the MLX slot behind its asynchronous mutex;
// the remaining members are fixed once the state is built (tests adjust the
// timing fields before the first command runs).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "exec/script_runner.h"
#include "exec/ssh_connections.h"
#include "platform/host_profile.h"
#include "settings/settings_store.h"
#include "state/calls_in_flight.h"
#include "state/engine_memory.h"
#include "state/mlx_slot.h"
#include "state/tunnels.h"

namespace vantorel {

struct AppState {
  AppState(std::filesystem::path config_dir, Settings settings, RunnerEnvironment runner)
      : config_dir(std::move(config_dir)),
        settings(std::move(settings)),
        runner(sharing_connections(std::move(runner))) {}

  const std::filesystem::path config_dir;
  SettingsStore settings;
  MlxSlot mlx;
  /// Streaming calls in flight, for cancel_call and for a front end that
  /// goes away.
  CallsInFlight calls;
  /// The container engine of each destination, as last asked.
  EngineMemory engines;
  /// The tunnels open to models on remote servers (their forwards ride
  /// the shared SSH connections, and end with them).
  Tunnels tunnels;
  /// Host profile and folders the runner builds processes from, and the
  /// shared SSH connections of every remote run (the core closes them).
  const RunnerEnvironment runner;
  /// Readiness wait of a fresh MLX server; tests shorten it.
  MlxTiming mlx_timing;
  /// When set, no script runs longer than this, whatever its command's own
  /// limit: tests of time-outs use it so none waits out a real limit.
  std::optional<std::chrono::seconds> time_limit_cap;

  const HostProfile& profile() const { return runner.profile; }
  SshConnections& ssh_connections() const { return *runner.connections; }

  /// Whether `server` is served by the local MLX server instead of Docker:
  /// "This Computer" on a host whose profile says so.
  bool uses_mlx(const Server& server) const { return profile().local_uses_mlx && server.is_local(); }

  /// The time limit a script with the command's own `limit` gets.
  std::chrono::seconds limit(std::chrono::seconds limit) const {
    return time_limit_cap ? std::min(limit, *time_limit_cap) : limit;
  }

 private:
  // Keeps connections a caller already gave (tests share one across states).
  static RunnerEnvironment sharing_connections(RunnerEnvironment runner) {
    if (!runner.connections) runner.connections = std::make_shared<SshConnections>();
    return runner;
  }
};

}  // namespace vantorel
