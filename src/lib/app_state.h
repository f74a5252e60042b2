// The application state: created once by the setup step and shared by every
// command for the life of the process. Commands receive a reference; none
// replaces it.
#pragma once

#include <filesystem>

#include "commands/mlx_slot.h"
#include "exec/script_runner.h"
#include "platform/host_profile.h"
#include "settings/settings_store.h"

namespace vantorel {

struct AppState {
  AppState(std::filesystem::path config_dir, Settings settings, RunnerEnvironment runner)
      : config_dir(std::move(config_dir)), settings(std::move(settings)), runner(std::move(runner)) {}

  const std::filesystem::path config_dir;
  SettingsStore settings;
  MlxSlot mlx;
  /// Host profile and folders the runner builds processes from.
  const RunnerEnvironment runner;
  /// Readiness wait of a fresh MLX server; tests shorten it.
  MlxTiming mlx_timing;

  const HostProfile& profile() const { return runner.profile; }
};

}  // namespace vantorel
