#include "platform/private_folder.h"

namespace vantorel {

// The only user of private folders is SSH connection sharing, which needs
// control sockets that Windows' own ssh.exe does not offer; the runner never
// shares connections there. Saying "cannot be made" keeps any caller on
// plain, unshared runs instead of a folder other users might reach.
std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

}  // namespace vantorel
