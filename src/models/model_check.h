// The model check of the dashboard: which models a server is serving. On
// Docker hosts it reads the container listing; on a Mac's "This Computer"
// it asks the local MLX server's /v1/models, and the MLX readiness wait
// uses that same probe.
//
// Thread rules: pure functions are safe anywhere; the probe is a coroutine
// that holds no lock while its script runs and may run on any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/check_reply.h"
#include "docker/container_listing.h"
#include "exec/script_runner.h"

namespace vantorel {

inline constexpr const char* kNoModelContainerRunning = "No model container running";
inline constexpr const char* kNoLocalMlxServer = "No local MLX server running";
inline constexpr const char* kInvalidMlxResponse = "Invalid response from the local MLX server.";

/// The served model names of the running containers, in listing order.
CheckReply running_models_reply(const std::vector<ContainerInfo>& containers);

/// Reads the output of the curl probe of /v1/models.
CheckReply mlx_models_reply(std::string_view output);

/// The curl probe of 127.0.0.1:`port`/v1/models.
std::string mlx_probe_script(std::uint16_t port);

/// The MLX probe's own time limit.
inline constexpr std::chrono::seconds kMlxProbeLimit{10};

/// Asks the local MLX server on `port` which models it serves (normally
/// with kMlxProbeLimit). `ok` is true exactly when it answered with at
/// least one model.
boost::asio::awaitable<CheckReply> local_mlx_model_check(const RunnerEnvironment& env, const Server& server,
                                                         std::uint16_t port, std::chrono::seconds limit);

}  // namespace vantorel
