// How a server's models directory appears in the folder scripts: "~" must
// stay outside the quotes so the server's own shell expands it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// The value for `d=` in folder scripts: "~", "~/" + quoted rest, or the
/// quoted directory; nothing when the directory is blank (callers then
/// report kModelDirectoryNotConfigured).
std::optional<std::string> models_directory_form(std::string_view models_directory);

inline constexpr const char* kModelDirectoryNotConfigured =
    "Model Directory is not configured. Set it in Settings.";

}  // namespace vantorel
