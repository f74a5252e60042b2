// Writing a whole file so that it is either the old file or the new one,
// never a mix: a temporary file beside it, flushed to disk, then renamed
// over it (platform/file_replace.h does it). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::shell {

/// Writes `text` to `path`; returns a sentence for the user on failure.
/// The temporary file is removed whatever happens.
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view text);

}  // namespace vantorel::shell
