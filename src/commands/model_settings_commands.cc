#include "commands/commands.h"
#include "models/model_rules.h"
#include "settings/model_settings.h"
#include "models/launch_arguments.h"

namespace vantorel {

namespace {

std::string unreadable(const std::string& reason) { return "The model settings file could not be read: " + reason; }

}  // namespace

Outcome get_model_settings(AppState& state, Call call) {
  if (auto refusal = model_folder_refusal(call.model)) return Outcome::failure(*refusal);
  auto file = load_model_settings(state.config_dir);
  if (auto* problem = std::get_if<std::string>(&file)) return Outcome::failure(unreadable(*problem));
  return Outcome::success(to_json(std::get<ModelSettingsFile>(file).find(call.server.id.to_string(), call.model)));
}

// The folders of the server that have a record, in name order; an
// unusable file names none (get_model_settings says why).
Task<Outcome> list_model_settings(AppState& state, Call call) {
  Json names = Json::array();
  auto file = load_model_settings(state.config_dir);
  if (auto* records = std::get_if<ModelSettingsFile>(&file)) {
    auto it = records->servers.find(call.server.id.to_string());
    if (it != records->servers.end()) {
      for (const auto& [folder, record] : it->second) {
        if (!record.empty()) names.push_back(folder);
      }
    }
  }
  co_return Outcome::success(std::move(names));
}

// An unusable file is only replaced once the user has seen why and said
// so: it may hold records that a fix by hand would keep.
Outcome save_model_settings(AppState& state, Call call) {
  if (auto refusal = model_folder_refusal(call.model)) return Outcome::failure(*refusal);
  auto read = read_model_launch_settings(call.launch_settings);
  if (auto* problem = std::get_if<std::string>(&read)) return Outcome::failure(*problem);
  auto record = std::get<ModelLaunchSettings>(std::move(read));
  if (auto flag = flag_set_twice(record)) {
    return Outcome::failure(*flag + " is set both as a field and in the extra arguments.");
  }
  auto loaded = load_model_settings(state.config_dir);
  ModelSettingsFile file;
  if (auto* problem = std::get_if<std::string>(&loaded)) {
    if (!call.overwrite) return Outcome::failure(unreadable(*problem));
  } else {
    file = std::get<ModelSettingsFile>(std::move(loaded));
  }
  file.put(call.server.id.to_string(), call.model, std::move(record));
  if (auto error = write_model_settings(state.config_dir, file)) return Outcome::failure(*error);
  return Outcome::success(Json("Saved launch settings for " + call.model + "."));
}

}  // namespace vantorel
