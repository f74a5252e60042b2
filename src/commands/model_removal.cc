// remove_model: delete one model folder unless it is being served. Never
// touches a container.
#include <chrono>
#include <string>
#include <vector>

#include "docker/engine_runs.h"
#include "commands/commands.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "models/models_directory_form.h"
#include "docker/container_listing.h"
#include "util/text.h"

namespace vantorel {

namespace {

std::string unverified_refusal(const std::string& model, const std::string& listing_text) {
  std::string text = "Cannot remove model " + model +
                     ": the container list could not be read, so it is not known whether a container is "
                     "serving it. Nothing was removed.";
  if (!listing_text.empty()) text += " " + listing_text;
  return text;
}

// The refusal when `model` is being served now, or may be: a folder is
// deleted only when a complete container listing shows that no running
// container of any engine serves it, or when the server has no engine. A listing
// that timed out, failed, or named containers it could not describe proves
// nothing, and deleting a folder a model is loaded from cannot be undone.
Task<std::optional<std::string>> serving_refusal(AppState& state, const Server& server, const std::string& model) {
  if (state.uses_mlx(server)) {
    auto guard = co_await state.mlx.acquire();
    if (guard.record() && guard.record()->model == model) {
      co_return "Cannot remove model " + model + " while it is running. Stop it first.";
    }
    co_return std::nullopt;
  }
  // Every engine the server has: a folder served by Podman on a server
  // that also runs Docker is still in use.
  std::vector<ContainerListing> listings =
      co_await every_engine_listing(state, server, state.limit(std::chrono::seconds(30)));
  for (const auto& listing : listings) {
    for (const auto& container : listing.containers) {
      if (container.running && model_folder_of(container) == model) {
        co_return "Cannot remove model " + model + " while container " + container.name +
            " is running. Stop the container first.";
      }
    }
  }
  for (const auto& listing : listings) {
    if (listing.state != ContainerListing::State::no_docker && !listing.complete) {
      co_return unverified_refusal(model, listing.text);
    }
  }
  co_return std::nullopt;
}

}  // namespace

Task<Outcome> remove_model(AppState& state, Call call) {
  const Server& server = call.server;
  const std::string& model = call.model;

  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  auto directory_form = models_directory_form(server.models_directory);
  if (!directory_form) co_return Outcome::failure(kModelDirectoryNotConfigured);

  if (auto refusal = co_await serving_refusal(state, server, model)) co_return Outcome::failure(*refusal);

  RunResult run = co_await run_script(state.runner, server, removal_script(*directory_form, model),
                                      state.limit(std::chrono::seconds(600)));
  if (run.exit_status == 0) co_return Outcome::success("Removed " + model + ".");
  co_return Outcome::failure("Failed to remove model (exit code " + std::to_string(run.exit_status) +
                             "): " + std::string(trim(run.output)));
}

}  // namespace vantorel
