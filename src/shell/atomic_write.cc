/*
 * Passes the save to save_file() and turns a returned reason into one sentence naming the path.
 */
#include "shell/atomic_write.h"

#include "platform/file_replace.h"

namespace vantorel::shell {

std::optional<std::string> write_file_atomically(const std::string& path, std::string_view text) {
  if (auto reason = save_file(path, text)) return "Could not save " + path + ": " + *reason + ".";
  return std::nullopt;
}

}  // namespace vantorel::shell
