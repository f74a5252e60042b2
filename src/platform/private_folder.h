// Private folders for things other local users must not reach or predict
// (sockets that hand out an authenticated connection, for one).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantorel {

/// Creates a new folder `prefix` + six random characters under `parent`,
/// readable and writable by this user only from the moment it exists.
/// Nothing when it cannot be made.
std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                         std::string_view prefix);

}  // namespace vantorel
