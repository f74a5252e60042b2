// Forwards on the shared SSH connections: a listener on this computer whose
// connections reach a port on a server's own loopback, carried by that
// server's master (see SshConnections::add_forward). They listen either on
// a TCP port of 127.0.0.1 (tunnels the user points programs at) or on a Unix
// socket in the private control folder (the core's own way to a model, which
// no other local user can open).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vantorel {

/// What a forward connects: where it listens here, where it goes there.
struct ForwardSpec {
  /// The TCP port on 127.0.0.1 to listen on; none: a Unix socket in the
  /// private control folder, named by the registry.
  std::optional<std::uint16_t> local_port;
  /// The port on the server's 127.0.0.1 that connections go to.
  std::uint16_t remote_port = 0;
};

/// A forward as the registry holds it.
struct ForwardInfo {
  /// The registry's id for it, never reused while the registry lives.
  std::uint64_t id = 0;
  /// The destination it rides (user@host, as ssh is given it).
  std::string destination;
  /// The TCP port on 127.0.0.1, for a TCP forward.
  std::optional<std::uint16_t> local_port;
  /// The Unix socket's path, for a socket forward; the same path for the
  /// forward's whole life, also across replaced masters.
  std::string socket_path;
  std::uint16_t remote_port = 0;
  /// Listening on a live master; false while its master is being replaced
  /// after a drop (it comes back on the same port or path).
  bool open = false;
};

/// The forward made, or why it could not be (ssh's own words when ssh
/// refused it).
using ForwardResult = std::variant<ForwardInfo, std::string>;

/// Whether a TCP listener could bind 127.0.0.1:`port` now (as ssh binds its
/// own: connections still closing do not count as use).
bool local_port_free(std::uint16_t port);

}  // namespace vantorel
