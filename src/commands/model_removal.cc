// remove_model: delete one model folder unless it is being served. Never
// touches a container.
#include <chrono>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/model_rules.h"
#include "commands/server_lookup.h"
#include "util/text.h"

namespace vantorel {

namespace {

// The refusal when `model` is being served now, or nothing. A listing that
// did not complete or found no Docker blocks nothing.
Task<std::optional<std::string>> serving_refusal(AppState& state, const Server& server, const std::string& model) {
  if (state.profile().local_uses_mlx && server.is_local()) {
    auto guard = co_await state.mlx.acquire();
    if (guard.record() && guard.record()->model == model) {
      co_return "Cannot remove model " + model + " while it is running. Stop it first.";
    }
    co_return std::nullopt;
  }
  RunResult listing = co_await run_script(state.runner, server, std::string(kContainerListingScript),
                                          std::chrono::seconds(30));
  auto parsed = parse_container_listing(listing.output);
  if (auto* containers = std::get_if<std::vector<ContainerInfo>>(&parsed)) {
    for (const auto& container : *containers) {
      if (container.running && model_folder_of(container) == model) {
        co_return "Cannot remove model " + model + " while container " + container.name +
            " is running. Stop the container first.";
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace

Task<Outcome> remove_model(AppState& state, std::string server_id, std::string model) {
  auto found = lookup_server(state.settings, server_id);
  if (auto* error = std::get_if<std::string>(&found)) co_return Outcome::failure(*error);
  const Server server = std::get<Server>(std::move(found));

  if (!is_valid_model_folder_name(model)) co_return Outcome::failure("Please select a model first.");
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);

  if (auto refusal = co_await serving_refusal(state, server, model)) co_return Outcome::failure(*refusal);

  RunResult run = co_await run_script(state.runner, server, removal_script(*directory_form, model),
                                      std::chrono::seconds(600));
  if (run.exit_status == 0) co_return Outcome::success("Removed " + model + ".");
  co_return Outcome::failure("Failed to remove model (exit code " + std::to_string(run.exit_status) +
                             "): " + std::string(trim(run.output)));
}

}  // namespace vantorel
