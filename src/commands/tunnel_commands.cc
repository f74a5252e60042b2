// open_tunnel, close_tunnel and list_tunnels: a model on a remote server
// reached from this computer on 127.0.0.1, through a forward on the shared
// SSH connection (exec/ssh_forward.h). The registry of which model each
// forward serves is state/tunnels.h.
//
// The model's port on the server is read from a fresh container listing at
// every open, so a second open of a model that was restarted on another
// port gets a tunnel to the new one (on the same local port when it can).
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/commands.h"
#include "docker/engine_runs.h"
#include "exec/ssh_forward.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"

namespace vantorel {

namespace {

constexpr std::chrono::seconds kTunnelTimeLimit{20};
// The first local port tried when neither the asked port nor the server's
// own port can be used.
constexpr std::uint16_t kFirstTunnelPort = 18000;

using TunnelClock = std::chrono::steady_clock;

std::string tunnel_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

Json tunnel_reply(const std::string& model, std::uint16_t port, const std::string& url) {
  Json reply = Json::object();
  reply["localPort"] = port;
  reply["url"] = url;
  reply["message"] = model + " is at " + url + " on this computer.";
  return reply;
}

std::string port_in_use(std::uint16_t port) {
  return "Port " + std::to_string(port) + " on this computer is in use.";
}

// The port a model's container publishes first, or the refusal to give.
struct ServedPort {
  std::optional<std::uint16_t> port;
  std::string refusal;
};

Task<ServedPort> served_port(AppState& state, const Server& server, const std::string& model,
                             std::chrono::seconds limit) {
  const std::string not_running = model + " has no running container.";
  if (state.uses_mlx(server)) {
    auto guard = co_await state.mlx.acquire();
    const auto& record = guard.record();
    if (!record || record->model != model) co_return ServedPort{std::nullopt, not_running};
    co_return ServedPort{record->port, {}};
  }
  ContainerListing listing = co_await engine_listing(state, server, limit);
  if (listing.state == ContainerListing::State::no_docker) co_return ServedPort{std::nullopt, kDockerNotAvailable};
  const ContainerInfo* container = container_serving(listing.containers, model);
  if (!container || !container->running) {
    // A listing that did not come through says why (ssh's own words).
    if (listing.state == ContainerListing::State::incomplete && !container) {
      co_return ServedPort{std::nullopt, listing.text.empty() ? not_running : listing.text};
    }
    co_return ServedPort{std::nullopt, not_running};
  }
  if (container->host_ports.empty()) co_return ServedPort{std::nullopt, model + " publishes no port."};
  co_return ServedPort{container->host_ports.front(), {}};
}

// Reserves the local port by the rule: the asked one, else the server's own
// when free here, else the first free one from 18000 up.
std::optional<std::uint16_t> choose_local_port(Tunnels& tunnels, const std::string& server_id,
                                               const std::string& model, std::optional<std::uint16_t> asked,
                                               std::uint16_t remote_port, std::optional<std::uint16_t> own) {
  // The model's own tunnel, being replaced, may keep its port.
  auto usable = [&](std::uint16_t port) {
    return (port == own || local_port_free(port)) && tunnels.reserve_port(server_id, model, port);
  };
  if (asked) return usable(*asked) ? asked : std::nullopt;
  if (own && usable(*own)) return own;
  if (remote_port >= 1024 && usable(remote_port)) return remote_port;
  for (std::uint32_t port = kFirstTunnelPort; port <= 65535; ++port) {
    if (usable(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

}  // namespace

Task<Outcome> open_tunnel(AppState& state, Call call) {
  const Server& server = call.server;
  const std::string& model = call.model;
  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  const auto deadline = TunnelClock::now() + state.limit(kTunnelTimeLimit);
  auto left = [&] {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(deadline - TunnelClock::now()));
  };

  ServedPort served = co_await served_port(state, server, model, left());
  if (!served.port) co_return Outcome::failure(served.refusal);
  const std::uint16_t remote_port = *served.port;

  // This Computer: the model is already here, on its own port.
  if (server.is_local()) {
    co_return Outcome::success(tunnel_reply(model, remote_port, api_base(kLoopbackHost, remote_port)));
  }
  if (state.profile().os == HostOs::Windows || !state.runner.connections) {
    co_return Outcome::failure("Tunnels need OpenSSH connection sharing, which this system's ssh does not offer.");
  }

  const std::string server_id = server.id.to_string();
  // One open per model at a time: a second waits for the first's tunnel.
  while (!state.tunnels.claim(server_id, model)) {
    if (TunnelClock::now() >= deadline) co_return Outcome::failure("SSH command timed out");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  struct Settle {
    Tunnels& tunnels;
    const std::string& server_id;
    const std::string& model;
    std::optional<Tunnels::Entry> opened;
    ~Settle() { tunnels.settle(server_id, model, std::move(opened)); }
  } settle{state.tunnels, server_id, model, std::nullopt};

  std::optional<Tunnels::Entry> existing = state.tunnels.find(server_id, model);
  SshConnections& connections = state.ssh_connections();
  if (existing && connections.forward(existing->forward_id) && existing->remote_port == remote_port &&
      (!call.local_port || *call.local_port == existing->local_port)) {
    settle.opened = existing;
    co_return Outcome::success(tunnel_reply(model, existing->local_port, tunnel_url(existing->local_port)));
  }
  std::optional<std::uint16_t> own;
  if (existing) {
    // Replaced: the model moved to another port, or another local port was asked.
    co_await connections.cancel_forward(existing->forward_id, deadline);
    state.tunnels.take(server_id, model);
    own = existing->local_port;
  }

  std::optional<std::uint16_t> local =
      choose_local_port(state.tunnels, server_id, model, call.local_port, remote_port, own);
  if (!local) co_return Outcome::failure(port_in_use(call.local_port.value_or(kFirstTunnelPort)));

  ForwardResult made = co_await connections.add_forward(ssh_call(server, state.runner), {*local, remote_port}, deadline);
  if (auto* refusal = std::get_if<std::string>(&made)) {
    // Taken by another program since it was chosen.
    if (!local_port_free(*local)) co_return Outcome::failure(port_in_use(*local));
    co_return Outcome::failure(*refusal);
  }
  const ForwardInfo& forward = std::get<ForwardInfo>(made);
  settle.opened = Tunnels::Entry{server_id, model, *local, remote_port, forward.id};
  co_return Outcome::success(tunnel_reply(model, *local, tunnel_url(*local)));
}

Task<Outcome> close_tunnel(AppState& state, Call call) {
  const std::string& model = call.model;
  if (auto refusal = model_folder_refusal(model)) co_return Outcome::failure(*refusal);
  std::optional<Tunnels::Entry> entry = state.tunnels.take(call.server.id.to_string(), model);
  if (!entry) co_return Outcome::failure("No tunnel to " + model + " is open.");
  co_await state.ssh_connections().cancel_forward(entry->forward_id,
                                                  TunnelClock::now() + state.limit(kTunnelTimeLimit));
  co_return Outcome::success("Closed the tunnel to " + model + ".");
}

Task<Outcome> list_tunnels(AppState& state, Call) {
  Json tunnels = Json::array();
  for (const auto& entry : state.tunnels.all()) {
    std::optional<ForwardInfo> forward = state.ssh_connections().forward(entry.forward_id);
    Json item = Json::object();
    item["serverId"] = entry.server_id;
    item["model"] = entry.model;
    item["localPort"] = entry.local_port;
    item["remotePort"] = entry.remote_port;
    item["url"] = tunnel_url(entry.local_port);
    item["state"] = forward && forward->open ? "open" : "reconnecting";
    tunnels.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["tunnels"] = std::move(tunnels);
  co_return Outcome::success(std::move(reply));
}

}  // namespace vantorel
