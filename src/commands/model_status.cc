// model_status: how far one model folder is on its way to serving. On
// Docker servers one script run (model_status_script.h) reads the folder's
// containers, probes the API on the server itself and reads the log tail
// when the stage needs it (model_status_report.h);
// on a Mac's "This Computer" the MLX slot answers, with one probe of the
// local server.
#include <chrono>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "docker/engine_runs.h"
#include "models/model_check.h"
#include "models/model_rules.h"
#include "models/model_status_report.h"
#include "models/model_status_script.h"
#include "models/models_directory_form.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kStatusTimeLimit{20};

// The slot is read and released before the probe, so a start's readiness
// wait and stop_local_model are never held up by a status poll.
Task<Outcome> local_mlx_status(AppState& state, const Server& server, const std::string& model) {
  ModelStatus status;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point started;
  {
    auto guard = co_await state.mlx.acquire();
    auto& record = guard.record();
    if (!record || record->model != model) {
      status.stage = "absent";
      co_return Outcome::success(to_json(status));
    }
    if (std::optional<ExitInfo> ended = record->process.poll()) {
      // The record stays: only a start's readiness wait, a new start or
      // stop_local_model take a server out of the slot. Polling again gives
      // them the same exit.
      status.stage = "exited";
      status.exit_code = ended->status();
      co_return Outcome::success(to_json(status));
    }
    port = record->port;
    started = record->started;
  }
  status.endpoint = api_base(kLoopbackHost, port);
  status.up_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  CheckReply probe = co_await local_mlx_model_check(state.runner, server, port, state.limit(kMlxProbeLimit));
  status.stage = probe.ok ? "ready" : "starting";
  co_return Outcome::success(to_json(status));
}

}  // namespace

Task<Outcome> model_status(AppState& state, Call call) {
  const Server& server = call.server;
  const std::string& model = call.model;

  // The same checks, in the same order and with the same texts, as
  // start_model: a status is asked about what a start would serve.
  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  if (!models_directory_form(server.models_directory)) co_return Outcome::failure(kModelDirectoryNotConfigured);

  if (state.uses_mlx(server)) {
    co_return co_await local_mlx_status(state, server, model);
  }

  RunResult run = co_await run_engine_script(
      state, server, [&](ContainerEngine engine) { return model_status_script(model, engine); }, kStatusTimeLimit);
  auto parsed = parse_model_status_output(run.output, model);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
  auto status = model_status_from_output(std::get<StatusOutput>(parsed), model, endpoint_host(server));
  if (auto* error = std::get_if<std::string>(&status)) co_return Outcome::failure(*error);
  co_return Outcome::success(to_json(std::get<ModelStatus>(status)));
}

}  // namespace vantorel
