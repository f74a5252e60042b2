// model_facts: what each model folder of a server holds (architecture,
// parameters, data type or quantization, context length, sizes), read in
// one script run for the whole models directory. The folders come in
// discovery's order; the page matches them to discover_models's by name.
#include <algorithm>
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "docker/script_markers.h"
#include "models/folder_facts_script.h"
#include "models/model_facts.h"
#include "models/models_directory_form.h"
#include "util/text.h"

namespace vantorel {

namespace {

// du walks every folder, and a models directory on network storage can be slow.
constexpr std::chrono::seconds kFactsLimit{60};

}  // namespace

Task<Outcome> model_facts(AppState& state, Call call) {
  const Server& server = call.server;
  auto form = models_directory_form(server.models_directory);
  if (!form) co_return Outcome::failure(kModelDirectoryNotConfigured);
  RunResult run = co_await run_script(state.runner, server, folder_facts_script(*form), state.limit(kFactsLimit));
  if (has_marker_line(run.output, kNoDirectoryMarker)) {
    co_return Outcome::failure("Model directory not found: " + server.models_directory);
  }
  auto folders = read_folder_facts_output(run.output);
  if (!folders) {
    std::string text = text_for_user(run.output);
    co_return Outcome::failure("Failed to read the model folders" + (text.empty() ? std::string(".") : ": " + text));
  }
  // Discovery's order: by lower-case name, case-only twins as listed.
  std::stable_sort(folders->begin(), folders->end(), [](const FolderFiles& a, const FolderFiles& b) {
    return to_lower_ascii(a.name) < to_lower_ascii(b.name);
  });
  Json list = Json::array();
  for (const auto& files : *folders) list.push_back(to_json(facts_from_files(files)));
  Json reply = Json::object();
  reply["folders"] = std::move(list);
  co_return Outcome::success(std::move(reply));
}

}  // namespace vantorel
