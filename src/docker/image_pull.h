// A server's model-server image: whether its engine has it, and a pull of
// it that runs detached on the server, so a pull of many GB outlives the
// command that started it, the SSH connection and the desktop app.
//
// Each image has one job on the server, in
// ${XDG_CACHE_HOME:-$HOME/.cache}/vantorel/pulls/<key>.*: the engine's
// output (.log), the job's process id (.pid) and, once it ended, its exit
// status (.exit). A job is running while it has no exit status and its
// process lives. A second start while one runs joins it.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "docker/container_engine.h"
#include "docker/pull_progress.h"

namespace vantorel {

/// The file name stem of `image`'s job: the name with every character
/// outside [A-Za-z0-9._-] made "_", cut to 80, then "-" and 16 hex digits
/// of a hash of the whole name, so distinct names never share a job.
std::string pull_job_key(std::string_view image);

/// One run: whether the engine has `image`, and the state and output of
/// its pull job. While that job runs the engine is not asked (the image is
/// tagged only when the pull ends), so a poll costs no engine call.
std::string image_status_script(std::string_view image, ContainerEngine engine);

/// Starts the engine's pull of `image` as a detached job, unless the image
/// is there or a job for it runs. Waits about a second, so a pull the
/// registry refuses at once is reported by this run.
std::string pull_image_script(std::string_view image, ContainerEngine engine);

/// What the status script reported.
struct ImageStatus {
  bool present = false;  ///< false while a pull of ours runs
  bool pulling = false;
  PullProgress progress;
  /// "" or why the last pull failed (only while the image is missing).
  std::string message;
};

/// Reads the status script's output; an error text when the engine is
/// missing or failed otherwise than by not having the image.
std::variant<ImageStatus, std::string> parse_image_status_output(std::string_view output, std::string_view image);

/// What the pull script did.
enum class PullStart { started, joined, present };

/// Reads the pull script's output; an error text when the engine is
/// missing, the job could not be started, or the pull failed at once (the
/// engine's line).
std::variant<PullStart, std::string> parse_pull_image_output(std::string_view output, std::string_view image);

}  // namespace vantorel
