// The local MLX server of a Mac's "This Computer": starting one model (and
// waiting until it answers) in place of whatever the MLX slot held. The
// command stop_local_model lives beside it in mlx_server.cc.
//
// Thread rules: runs on any executor; holds the MLX slot only to swap the
// record and briefly in each failed readiness attempt, never while sleeping
// or probing, and never together with the settings lock.
#pragma once

#include <string>

#include "commands/commands.h"

namespace vantorel {

/// The MLX path of start_model for `server` ("This Computer"), after the
/// folder name and models directory have been checked. Replies "MLX server
/// ready at http://127.0.0.1:<port>/v1" or one error sentence.
Task<Outcome> start_local_mlx_model(AppState& state, const Server& server, std::string model);

/// The command line of the MLX server for one model.
CommandLine mlx_server_command(const std::string& python, const std::string& model_path, std::uint16_t port);

}  // namespace vantorel
