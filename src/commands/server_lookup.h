// The four small rules that keep server ids, container names, folder names
// and paths safe inside scripts. Every command uses these and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/settings_store.h"

namespace vantorel {

/// Resolves `server_id` to a private copy of the first server with that id,
/// or one of "Invalid server id." / "Server not found. Add one in Settings.".
std::variant<Server, std::string> lookup_server(const SettingsStore& store, std::string_view server_id);

/// "^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"
bool is_valid_container_name(std::string_view name);

/// One POSIX shell word that reads back as exactly `text`.
std::string shell_quote(std::string_view text);

/// The value for `d=` in folder scripts: "~", "~/" + quoted rest, or the
/// quoted directory; nothing when the directory is blank (callers then
/// report kModelDirectoryNotConfigured).
std::optional<std::string> models_directory_form(std::string_view models_directory);

inline constexpr const char* kModelDirectoryNotConfigured =
    "Model Directory is not configured. Set it in Settings.";

}  // namespace vantorel
