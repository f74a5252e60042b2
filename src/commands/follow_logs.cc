// Following a container's log: one poll per call, continued by a cursor the
// page keeps without reading it.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "docker/container_name_rule.h"
#include "docker/container_scripts.h"
#include "docker/engine_runs.h"
#include "docker/log_follow.h"

namespace vantorel {

// Checks the container name and the cursor before any script is built, then runs one script on the
// engine and turns its output into lines, a cursor and a running flag. The caller hands that
// cursor back as `since` to continue where this reply ended.
Task<Outcome> follow_logs(AppState& state, Call call) {
  if (!is_valid_container_name(call.name)) co_return Outcome::failure("No container selected.");
  std::optional<LogCursor> cursor;
  if (call.since) {
    cursor = parse_log_cursor(*call.since);
    if (!cursor) co_return Outcome::failure(kInvalidCursor);
  }

  const std::uint32_t tail = follow_tail_count(call.tail);
  ContainerEngine used = ContainerEngine::docker;
  RunResult run = co_await run_engine_script(
      state, call.server,
      [&](ContainerEngine engine) {
        // The engine is settled inside run_engine_script, so the callback notes which one it built
        // for; the parser below needs to know whether the output came from Podman.
        used = engine;
        return follow_logs_script(call.name, cursor, tail, engine);
      },
      std::chrono::seconds(20));
  auto parsed = parse_follow_output(run.output, run.exit_status, cursor, used == ContainerEngine::podman);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
  auto& batch = std::get<LogBatch>(parsed);
  Json reply = Json::object();
  reply["lines"] = std::move(batch.lines);
  reply["cursor"] = format_log_cursor(batch.cursor);
  reply["running"] = batch.running;
  co_return Outcome::success(std::move(reply));
}

}  // namespace vantorel
