// Replacing a file so that a reader (or a restart after a crash) sees the
// old contents or the new, never a mix: write a temporary file beside the
// target, flush it to disk, and move it over the target in one step.
//
// Thread rules: callers serialise replaces of one target; the temporary
// file's name is fixed, so two concurrent replaces of one target race.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// Writes `contents` to `temporary` (created or truncated), flushes it and
/// moves it over `target`. Returns the failed operation's text ("cannot
/// open PATH: reason", "cannot write …", "cannot close …", "cannot replace
/// TARGET: reason"), or nothing.
std::optional<std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                        std::string_view contents);

}  // namespace vantorel
