// The Containers and Logs views' commands: the inventory, the four actions
// on one container and the tail of its log.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "commands/container_scripts.h"
#include "commands/server_lookup.h"
#include "docker/container_listing.h"
#include "util/text.h"

namespace vantorel {

namespace {
constexpr const char* kNoContainerSelected = "No container selected.";
}  // namespace

Task<Outcome> list_containers(AppState& state, std::string server_id) {
  auto found = lookup_server(state.settings, server_id);
  if (auto* error = std::get_if<std::string>(&found)) co_return Outcome::failure(*error);
  const Server server = std::get<Server>(std::move(found));

  RunResult run = co_await run_script(state.runner, server, std::string(kContainerListingScript),
                                      std::chrono::seconds(30));
  if (run.exit_status == 0 || contains(run.output, "__STATUS__")) {
    auto parsed = parse_container_listing(run.output);
    if (auto* error = std::get_if<std::string>(&parsed)) co_return Outcome::failure(*error);
    Json list = Json::array();
    for (const auto& container : std::get<std::vector<ContainerInfo>>(parsed)) list.push_back(to_json(container));
    co_return Outcome::success(std::move(list));
  }
  if (contains(run.output, "__NO_DOCKER__")) co_return Outcome::failure(kDockerNotAvailable);
  co_return Outcome::failure("Failed to discover containers: " + std::string(trim(run.output)));
}

Task<Outcome> container_action(AppState& state, std::string server_id, std::string name, std::string action) {
  auto found = lookup_server(state.settings, server_id);
  if (auto* error = std::get_if<std::string>(&found)) co_return Outcome::failure(*error);
  const Server server = std::get<Server>(std::move(found));

  if (!is_valid_container_name(name)) co_return Outcome::failure(kNoContainerSelected);
  const ContainerActionWords* words = find_container_action(action);
  if (!words) co_return Outcome::failure("Unknown action.");

  RunResult run = co_await run_script(state.runner, server, container_action_script(*words, name),
                                      std::chrono::seconds(120));
  if (run.exit_status == 0) co_return Outcome::success(std::string(words->past_tense) + " " + name + ".");
  co_return Outcome::failure("Failed to " + action + " container (exit code " + std::to_string(run.exit_status) +
                             "): " + std::string(trim(run.output)));
}

Task<Outcome> container_logs(AppState& state, std::string server_id, std::string name,
                             std::optional<std::uint32_t> tail) {
  auto found = lookup_server(state.settings, server_id);
  if (auto* error = std::get_if<std::string>(&found)) co_return Outcome::failure(*error);
  const Server server = std::get<Server>(std::move(found));

  if (!is_valid_container_name(name)) co_return Outcome::failure(kNoContainerSelected);

  RunResult run = co_await run_script(state.runner, server, container_logs_script(name, log_line_count(tail)),
                                      std::chrono::seconds(30));
  if (run.exit_status != 0) co_return Outcome::failure("Failed to load logs. " + std::string(trim(run.output)));
  if (trim(run.output).empty()) co_return Outcome::success("No logs yet.");
  co_return Outcome::success(std::move(run.output));
}

}  // namespace vantorel
