// get_api_key and new_api_key: a model's key, kept on its server
// (models/api_key.h). The key reaches this computer only as the reply of
// get_api_key, which the page asks for when the user wants to see or copy it.
#include <string>

#include "commands/commands.h"
#include "models/api_key.h"
#include "models/model_rules.h"
#include "util/text.h"

namespace vantorel {

Task<Outcome> get_api_key(AppState& state, Call call) {
  if (!is_valid_model_folder_name(call.model)) co_return Outcome::failure(kSelectModelFirst);
  ApiKeyRead read = co_await fetch_api_key(state.runner, call.server, call.model, state.limit(kApiKeyLimit));
  if (!read.problem.empty()) {
    co_return Outcome::failure("Could not read the API key of " + call.model + ": " + read.problem);
  }
  Json reply = Json::object();
  reply["apiKey"] = read.key ? Json(*read.key) : Json(nullptr);
  co_return Outcome::success(std::move(reply));
}

// A container keeps the key it was created with: the page offers Recreate.
Task<Outcome> new_api_key(AppState& state, Call call) {
  if (!is_valid_model_folder_name(call.model)) co_return Outcome::failure(kSelectModelFirst);
  RunResult run =
      co_await run_script(state.runner, call.server, new_api_key_script(call.model), state.limit(kApiKeyLimit));
  if (run.exit_status != 0 || !contains(run.output, kNewApiKeyMarker)) {
    std::string text(trim(run.output));
    if (text.empty()) text = "exit code " + std::to_string(run.exit_status);
    co_return Outcome::failure("Could not make a new API key for " + call.model + ": " + text);
  }
  co_return Outcome::success(Json("Made a new API key for " + call.model + "."));
}

}  // namespace vantorel
