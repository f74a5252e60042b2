// Where this user's files live on the host: the home folder and the
// per-user configuration folder the settings directory sits in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vantorel {

inline constexpr const char* kApplicationId = "org.vantorel.desktop";

/// The user's home folder (on POSIX: $HOME, else the password database);
/// none when no absolute path can be found.
std::optional<std::filesystem::path> home_folder();

/// The per-user configuration directory joined with the application id (on
/// POSIX: $XDG_CONFIG_HOME when absolute, else ~/.config). Error text when
/// no folder can be determined.
std::variant<std::filesystem::path, std::string> configuration_directory();

}  // namespace vantorel
