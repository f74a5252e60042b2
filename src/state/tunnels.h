// The tunnels the user opened to models on remote servers: which model each
// forward on the shared SSH connections serves, and on which local port.
// The forwards themselves live in SshConnections (exec/); this registry only
// names them, so open_tunnel, close_tunnel and list_tunnels agree.
//
// One open at a time per model: open_tunnel claims the (server, model) pair
// before it works and settles the claim after, so two calls at once never
// make two forwards; a second caller waits for the first one's tunnel.
// Local ports held by tunnels (or reserved by an open under way) are never
// handed to another tunnel.
//
// Thread rules: every call may come from any thread; the state is behind
// one mutex, held only for the call itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

class Tunnels {
 public:
  /// One tunnel: a model on a server, reached on 127.0.0.1:`local_port`.
  struct Entry {
    std::string server_id;
    std::string model;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint64_t forward_id = 0;
  };

  /// The open tunnel to `model` on `server_id`, if there is one.
  std::optional<Entry> find(const std::string& server_id, const std::string& model) const;

  /// Claims the pair for an open. False while another open of it is under
  /// way (wait and look again).
  bool claim(const std::string& server_id, const std::string& model);
  /// Reserves `port` for the claimed pair; false when a tunnel (or another
  /// open) already holds it.
  bool reserve_port(const std::string& server_id, const std::string& model, std::uint16_t port);
  /// Ends the claim: with the tunnel it opened, or with nothing (the open
  /// failed). Replaces an older tunnel of the same pair.
  void settle(const std::string& server_id, const std::string& model, std::optional<Entry> opened);

  /// Takes the tunnel to `model` on `server_id` out of the registry.
  std::optional<Entry> take(const std::string& server_id, const std::string& model);

  /// Every open tunnel, oldest first.
  std::vector<Entry> all() const;

 private:
  struct Claim {
    std::string server_id;
    std::string model;
    std::optional<std::uint16_t> port;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Claim> claims_;
};

}  // namespace vantorel
