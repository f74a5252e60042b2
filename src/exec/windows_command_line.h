// The one command-line string Windows hands a new process, built so that
// the child's CommandLineToArgvW (and the C runtime, which follows the same
// rules) gives back exactly the program and arguments we meant.
//
// OS-neutral text code, so the rules are tested on every host.
#pragma once

#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include "exec/child_process.h"

namespace vantorel {

/// Quotes one argument (not the program): left bare when it has no space,
/// tab, newline or quote and is not empty; otherwise in double quotes, with
/// every quote escaped and every run of backslashes doubled where it comes
/// before a quote (including the closing one).
std::string quote_windows_argument(std::string_view argument);

/// The whole command line, program first. The program is always quoted and
/// read without escapes, so it cannot hold a quote; that is refused with a
/// text saying so.
std::variant<std::string, std::string> windows_command_line(const CommandLine& command);

}  // namespace vantorel
