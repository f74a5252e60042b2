// The container inventory: one fixed script that prints an inspect line per
// container and a status section, and the parser that turns its output into
// records. Model discovery, launch, removal and the model check reuse both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/outcome.h"

namespace vantorel {

/// One Docker container as the listing script reports it.
struct ContainerInfo {
  std::string name;
  bool running = false;
  std::string status;
  std::string image;
  std::vector<std::uint16_t> host_ports;
  std::vector<std::pair<std::string, std::string>> mounts;  ///< source, destination
  std::optional<std::string> served_model_name;

  friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

/// The listing script, exactly as sent (421 bytes).
extern const std::string_view kContainerListingScript;

inline constexpr const char* kDockerNotAvailable = "Docker is not available on this machine.";

/// Parses one run's output. Fails only with kDockerNotAvailable.
std::variant<std::vector<ContainerInfo>, std::string> parse_container_listing(std::string_view output);

Json to_json(const ContainerInfo& container);

}  // namespace vantorel
