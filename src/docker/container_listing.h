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

#include <boost/asio/awaitable.hpp>

#include "docker/container_engine.h"
#include "exec/script_runner.h"
#include "util/json.h"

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

/// The listing script for Docker, exactly as sent (421 bytes).
extern const std::string kContainerListingScript;

/// The listing script for `engine`: kContainerListingScript for Docker; for
/// Podman the same records, names with Docker's leading "/".
std::string container_listing_script(ContainerEngine engine);

inline constexpr const char* kDockerNotAvailable = "Docker is not available on this machine.";

/// Parses one run's output. Fails only with kDockerNotAvailable.
std::variant<std::vector<ContainerInfo>, std::string> parse_container_listing(std::string_view output);

/// The mounts of an inspect template's `{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}`
/// field; pieces without ">" are skipped. Other scripts that inspect
/// containers use the same template piece and this reader.
std::vector<std::pair<std::string, std::string>> parse_mounts(std::string_view field);

Json to_json(const ContainerInfo& container);

/// What one run of the listing script tells about a server's containers.
/// The one rule every command reads it by: output naming no Docker means
/// no Docker; otherwise a run that exited 0 or reached its status section
/// listed the containers; anything else (a time-out, an unreachable host, a
/// failing engine) is incomplete. The containers are parsed from whatever
/// came, in every state.
struct ContainerListing {
  enum class State { listed, no_docker, incomplete };

  State state = State::incomplete;
  std::vector<ContainerInfo> containers;  ///< empty when no_docker
  std::string text;                       ///< the run's output as the user may see it (text_for_user)
  bool exited_nonzero = false;
  /// Listed, exited 0, and no inspect record left unread. Only then does the
  /// list prove that no container is missing from it.
  bool complete = false;
};

/// Reads the run's output by the rule above.
ContainerListing read_container_listing(const RunResult& run);

}  // namespace vantorel
