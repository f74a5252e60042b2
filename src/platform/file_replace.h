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

/// Writes `contents` over `target` through a temporary file of its own
/// beside it (a fresh name per call, so saves of one target never share
/// one), made with the usual mode for a new file (read-write for all, less
/// the umask), and removed when anything fails. Returns the OS's reason
/// ("No such file or directory"), or nothing. POSIX only: the window that
/// saves files this way runs there.
std::optional<std::string> save_file(const std::filesystem::path& target, std::string_view contents);

}  // namespace vantorel
