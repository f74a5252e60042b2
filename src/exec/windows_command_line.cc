/*
 * Builds a Windows command line by always quoting the program and passing each argument through
 * the quoting routine, with one space between parts. An unusable program name yields an error text
 * instead.
 */
#include "exec/windows_command_line.h"

namespace vantorel {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      // Held back, because the number to write depends on what ends the run: two before a quote
      // become five, the fifth escaping the quote.
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::variant<std::string, std::string> windows_command_line(const CommandLine& command) {
  // Both alternatives are std::string, so only the index tells them apart: 0 holds the command
  // line, 1 the error.
  if (command.program.empty()) return std::variant<std::string, std::string>(std::in_place_index<1>, "no program given");
  if (command.program.find('"') != std::string::npos) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "a program name cannot contain a double quote");
  }
  std::string line = "\"" + command.program + "\"";
  for (const auto& argument : command.args) {
    line += ' ';
    line += quote_windows_argument(argument);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(line));
}

}  // namespace vantorel
