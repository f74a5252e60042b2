// Scripts that talk to a server's container engine. The engine is asked
// once per destination (with its own time limit, outside the command's) and
// each script is built for the answer; a failed run makes the next one ask
// again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/container_engine.h"
#include "docker/container_listing.h"
#include "exec/script_runner.h"
#include "settings/settings.h"

namespace vantorel {

struct AppState;

/// What a command learns before its first engine script: the engine, or,
/// when the server could not be reached at all, the run that showed it.
struct EngineAnswer {
  ContainerEngine engine = ContainerEngine::docker;
  /// Set when the detection run failed the way the command's own run
  /// would (ssh could not connect, or could not start): the command reports
  /// this run instead of repeating the attempt.
  std::optional<RunResult> unreachable;
};

/// The key under which a server's engine is kept: everything that makes a
/// destination (the hostname, port, user and key), or "this computer".
std::string engine_destination(const AppState& state, const Server& server);

/// The engine `server` runs: remembered, or asked now.
boost::asio::awaitable<EngineAnswer> container_engine_of(AppState& state, const Server& server);

/// Runs the script `build` writes for the server's engine, within the
/// command's `limit`; forgets the engine when the run fails.
boost::asio::awaitable<RunResult> run_engine_script(AppState& state, const Server& server,
                                                    const std::function<std::string(ContainerEngine)>& build,
                                                    std::chrono::seconds limit);

/// The container listing of `server`, by its engine's listing script.
boost::asio::awaitable<ContainerListing> engine_listing(AppState& state, const Server& server,
                                                       std::chrono::seconds limit);

/// Asks which engines a server has: Docker where a `docker` command exists
/// that is not Podman's stand-in, Podman where `podman info` answers or
/// where it is the only engine (a Podman that cannot run for this account
/// beside a working Docker holds none of its containers).
extern const std::string_view kEngineInventoryScript;

/// Reads the inventory script's output: each engine once, Podman first.
std::vector<ContainerEngine> engines_from_inventory(std::string_view output);

/// The container listing of every engine `server` has, each by its own
/// script and all asked now, not remembered: for a check that must miss no
/// container, such as the in-use guard of a deletion. One no_docker
/// listing when the server has no engine; one incomplete listing holding
/// the run's text when the server could not be asked.
boost::asio::awaitable<std::vector<ContainerListing>> every_engine_listing(AppState& state, const Server& server,
                                                                          std::chrono::seconds limit);

}  // namespace vantorel
