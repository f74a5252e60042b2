/*
 * Serves the settings and platform facts as JSON. A save runs validation, selection repair and the
 * disk write before it touches the store, so a failure at any of these leaves the settings in
 * memory unchanged.
 */
#include "commands/commands.h"

#include "util/text.h"

namespace vantorel {

Outcome get_settings(AppState& state, Call) {
  Settings copy = state.settings.copy();  // lock released before serialising
  return Outcome::success(to_json(copy));
}

Outcome save_settings(AppState& state, Call call) {
  // call.settings must hold a value by now.
  Settings settings = std::move(*call.settings);
  if (auto problem = validate_settings(settings)) return Outcome::failure(*problem);
  repair_selection(settings);
  if (auto error = write_settings(state.config_dir, settings)) return Outcome::failure(*error);
  // Built before the move below empties settings; it shows the repaired selection.
  Json reply = to_json(settings);
  state.settings.replace(std::move(settings));
  return Outcome::success(std::move(reply));
}

Outcome platform_info(AppState& state, Call) {
  Json info = Json::object();
  info["os"] = std::string(state.profile().os_key());
  info["configPath"] = utf8_lossy(settings_file_path(state.config_dir).string());
  info["localUsesMlx"] = state.profile().local_uses_mlx;
  info["localUsesWsl"] = state.profile().local_uses_wsl;
  return Outcome::success(std::move(info));
}

}  // namespace vantorel
