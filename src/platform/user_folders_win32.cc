/*
 * Asks the Windows shell for the profile and roaming application-data folders. The home folder
 * falls back to an environment variable, while the configuration folder has no fallback and
 * returns an error text.
 */
#include "platform/user_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::optional<fs::path> folder;
  // The path is copied here because the shell's buffer is freed just below, which must happen
  // whether or not the call succeeded; CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && path[0]) folder = fs::path(path);
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto profile = known_folder(FOLDERID_Profile)) return profile;
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && profile[0]) return fs::path(profile);
  return std::nullopt;
}

std::variant<fs::path, std::string> configuration_directory() {
  if (auto roaming = known_folder(FOLDERID_RoamingAppData)) return *roaming / kApplicationId;
  return std::string("cannot determine the configuration directory: no roaming application-data folder");
}

}  // namespace vantorel
