/*
 * Maps each operating system to its fixed set of facts and its text key, and picks the build's own
 * system by preprocessor macro. Linux is the fallback throughout, for any build that is neither
 * Windows nor Apple too.
 */
#include "platform/host_profile.h"

namespace vantorel {

HostProfile HostProfile::for_os(HostOs os) {
  switch (os) {
    case HostOs::Windows:
      return {HostOs::Windows, false, true};
    case HostOs::Macos:
      return {HostOs::Macos, true, false};
    case HostOs::Linux:
      break;
  }
  return {HostOs::Linux, false, false};
}

HostProfile HostProfile::build_host() {
#if defined(_WIN32)
  return for_os(HostOs::Windows);
#elif defined(__APPLE__)
  return for_os(HostOs::Macos);
#else
  return for_os(HostOs::Linux);
#endif
}

std::string_view HostProfile::os_key() const {
  switch (os) {
    case HostOs::Windows:
      return "windows";
    case HostOs::Macos:
      return "macos";
    case HostOs::Linux:
      break;
  }
  return "linux";
}

// The match is exact and case-sensitive, so "Windows" gives nothing; the keys must stay in step
// with os_key.
std::optional<HostOs> parse_host_os(std::string_view key) {
  if (key == "windows") return HostOs::Windows;
  if (key == "linux") return HostOs::Linux;
  if (key == "macos") return HostOs::Macos;
  return std::nullopt;
}

}  // namespace vantorel
