/*
 * Trims the setting, drops its trailing slashes, and then lets the leading characters decide which
 * part, if any, stays outside the quotes.
 */
#include "models/models_directory_form.h"

#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

std::optional<std::string> models_directory_form(std::string_view models_directory) {
  std::string_view dir = trim(models_directory);
  if (dir.empty()) return std::nullopt;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // "~/" has already lost its slash here and takes this branch too. "~data" fits neither tilde
  // form, so it is quoted whole and the shell does not expand it.
  if (dir == "~") return std::string("~");
  if (dir.substr(0, 2) == "~/") return "~/" + shell_quote(dir.substr(2));
  return shell_quote(dir);
}

}  // namespace vantorel
