// The Containers and Logs views' commands: the inventory, the four actions
// on one container and the tail of its log.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "docker/container_name_rule.h"
#include "docker/container_scripts.h"
#include "docker/engine_runs.h"
#include "docker/container_listing.h"
#include "util/text.h"

namespace vantorel {

namespace {
// Also the reply to a name that breaks the naming rule, not just to an empty one.
constexpr const char* kNoContainerSelected = "No container selected.";
}  // namespace

Task<Outcome> list_containers(AppState& state, Call call) {
  ContainerListing listing = co_await engine_listing(state, call.server, state.limit(std::chrono::seconds(30)));
  switch (listing.state) {
    case ContainerListing::State::no_docker:
      co_return Outcome::failure(kDockerNotAvailable);
    case ContainerListing::State::incomplete:
      // An incomplete listing is an error here, with the run's text, whereas `check_model` takes
      // it as nothing running.
      co_return Outcome::failure("Failed to discover containers: " + listing.text);
    case ContainerListing::State::listed:
      break;
  }
  Json list = Json::array();
  for (const auto& container : listing.containers) list.push_back(to_json(container));
  co_return Outcome::success(std::move(list));
}

Task<Outcome> container_action(AppState& state, Call call) {
  // Name and verb are checked before a script is built, since both shape a shell command.
  if (!is_valid_container_name(call.name)) co_return Outcome::failure(kNoContainerSelected);
  const ContainerActionWords* words = find_container_action(call.action);
  if (!words) co_return Outcome::failure("Unknown action.");

  // The callback builds the script once the engine is known. Its references stay valid because
  // `call` and `words` live in the coroutine's frame across the wait.
  RunResult run = co_await run_engine_script(
      state, call.server, [&](ContainerEngine engine) { return container_action_script(*words, call.name, engine); },
      std::chrono::seconds(120));
  // "remove" on c1 gives "Removed c1."; the failure text uses the verb as sent.
  if (run.exit_status == 0) co_return Outcome::success(std::string(words->past_tense) + " " + call.name + ".");
  co_return Outcome::failure("Failed to " + call.action + " container (exit code " +
                             std::to_string(run.exit_status) + "): " + std::string(trim(run.output)));
}

Task<Outcome> container_logs(AppState& state, Call call) {
  if (!is_valid_container_name(call.name)) co_return Outcome::failure(kNoContainerSelected);

  // Missing gives 200; other values are held to 10 to 5000, so 0 becomes 10 and 7000 becomes 5000.
  const std::uint32_t lines = log_line_count(call.tail);
  RunResult run = co_await run_engine_script(
      state, call.server, [&](ContainerEngine engine) { return container_logs_script(call.name, lines, engine); },
      std::chrono::seconds(30));
  // Checked before the blank test, so a failed run without output is not reported as "No logs
  // yet.".
  if (run.exit_status != 0) co_return Outcome::failure("Failed to load logs. " + std::string(trim(run.output)));
  if (trim(run.output).empty()) co_return Outcome::success("No logs yet.");
  // Returned untrimmed, final line feed included.
  co_return Outcome::success(std::move(run.output));
}

}  // namespace vantorel
