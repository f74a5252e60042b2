#include "platform/private_folder.h"

#include <stdlib.h>

#include <string>

namespace vantorel {

std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                         std::string_view prefix) {
  // mkdtemp makes the folder with mode 0700 and an unused random name in
  // one step, so there is no moment when another user could get in first.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace vantorel
