// Shell quoting: the one way any text (a name, a path, a prompt, a whole
// script) becomes a single word of a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

/// One POSIX shell word that reads back as exactly `text`.
std::string shell_quote(std::string_view text);

}  // namespace vantorel
