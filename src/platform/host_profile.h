// The three facts that make one host operating system differ from another.
// They are fixed when the product is built, but handed to the code that
// depends on them as a value, so every profile can be exercised on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

enum class HostOs { Windows, Linux, Macos };

/// The build's host profile, or one chosen by a test.
struct HostProfile {
  HostOs os = HostOs::Linux;
  bool local_uses_mlx = false;  ///< "This Computer" serves models with MLX.
  bool local_uses_wsl = false;  ///< Local scripts run inside WSL 2.

  static HostProfile for_os(HostOs os);
  /// The profile this executable was built for.
  static HostProfile build_host();

  /// "windows", "linux" or "macos".
  std::string_view os_key() const;
};

/// Parses "windows", "linux" or "macos".
std::optional<HostOs> parse_host_os(std::string_view key);

}  // namespace vantorel
