// The state of one model folder's container, read in one script run
// (model_status_script.h): the folder's containers with their Docker state,
// a readiness probe of the chosen one's API made on the server itself, and
// its log tail. This file holds the parser of that output and the reduction
// to a reply; the command (model_status.cc) only runs the script and the
// MLX variant.
//
// Everything here is a pure function of its arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "docker/container_listing.h"
#include "util/json.h"

namespace vantorel {

/// The reply of model_status, in the order its JSON keys appear.
struct ModelStatus {
  std::string stage;  ///< "absent", "created", "starting", "ready" or "exited"
  std::optional<std::string> container;
  std::optional<std::string> endpoint;
  std::optional<std::int64_t> up_seconds;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> diagnosis;
  std::string log_tail;
};

Json to_json(const ModelStatus& status);

/// How many log lines a status carries.
inline constexpr std::size_t kStatusLogLines = 40;
/// How many log lines the start-up diagnosis reads: a crash prints its root
/// cause above a long traceback.
inline constexpr std::size_t kStatusDiagnosisLines = 400;

/// Docker's state of one container of the folder.
struct ContainerState {
  std::string docker_state;  ///< Docker's State.Status: created, running, exited, dead, …
  std::string started_at;    ///< Docker's State.StartedAt (RFC 3339, UTC)
  std::optional<std::int64_t> exit_code;
};

/// What the readiness probe gave.
enum class ProbeResult { NotRun, NoPort, NoClient, Answered };

/// One status script run (model_status_script.h), taken apart. Every field
/// is as the server printed it; nothing is decided yet.
struct StatusOutput {
  std::vector<ContainerInfo> containers;  ///< every container with a mount at /model, in listing order
  std::map<std::string, ContainerState> states;  ///< by container name, one for each of `containers`
  std::optional<std::int64_t> server_now;        ///< the server's clock, seconds since the epoch
  std::optional<std::string> picked;             ///< the container the script probed and logged
  ProbeResult probe = ProbeResult::NotRun;
  std::string probe_answer;        ///< the API's answer on one line, when Answered
  std::optional<std::string> log;  ///< present when the script read the log
};

/// Takes a run's output apart. Fails with a sentence naming `model` when the
/// output is not what the script prints (a cut-off run, an unreachable
/// server, a shell error), or with Docker's own failure.
std::variant<StatusOutput, std::string> parse_model_status_output(std::string_view output,
                                                                  std::string_view model);

/// Seconds since the epoch of a Docker time such as
/// "2026-12-17T06:10:00.123456789Z"; nothing for any other form.
std::optional<std::int64_t> docker_time_seconds(std::string_view text);

/// Whether the API's /v1/models answer lists `served_name` as a model id.
bool models_answer_lists(std::string_view answer, std::string_view served_name);

/// The last `count` lines of `text`, without a final line feed.
std::string last_lines(std::string_view text, std::size_t count);

/// Decides the stage of `model`: the container is chosen as start_model
/// chooses it; the script's own pick must agree, or the listing changed
/// under it and the reply is an error rather than a guess.
std::variant<ModelStatus, std::string> model_status_from_output(const StatusOutput& output,
                                                                std::string_view model,
                                                                std::string_view endpoint_host);

}  // namespace vantorel
