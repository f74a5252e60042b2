// The core's own HTTP path to a model's API: one request, one response,
// over a TCP connection to a loopback address (This Computer, the MLX
// server) or over a Unix-domain socket (the forward of a remote model's
// port on the shared SSH connection). Built on Boost.Beast over the Asio
// the core already runs.
//
// Bounds: connecting must finish within `connect`, and while the request is
// written or the response read no more than `idle` may pass without a byte;
// there is no limit while data flows. A stop request closes the connection
// at once and the exchange ends as Stopped. http_exchange never throws.
//
// Thread rules: any number of exchanges may run at once; each is awaited
// on one executor (a strand or a single thread), the one its stop signal's
// action runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/stop_signal.h"

namespace vantorel {

/// Where a model's HTTP API is reached from this computer.
struct HttpEndpoint {
  enum class Kind { Tcp, UnixSocket };
  Kind kind = Kind::Tcp;
  std::string host = "127.0.0.1";  ///< Tcp: a numeric address
  std::uint16_t port = 0;          ///< Tcp
  std::filesystem::path socket;    ///< UnixSocket

  static HttpEndpoint loopback(std::uint16_t port) { return {Kind::Tcp, "127.0.0.1", port, {}}; }
  static HttpEndpoint unix_socket(std::filesystem::path path) { return {Kind::UnixSocket, {}, 0, std::move(path)}; }
  /// "127.0.0.1:8000" or the socket's path, for messages.
  std::string describe() const;
};

/// One request. The key travels only in the Authorization header.
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  ///< path and query
  std::string body;
  std::string content_type;           ///< sent with a body
  std::optional<std::string> bearer;  ///< an API key: "Authorization: Bearer KEY"
};

struct HttpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds idle = std::chrono::seconds(120);
};

/// How an exchange ended.
struct HttpResult {
  enum class Ending {
    Complete,  ///< the whole response arrived
    Stopped,   ///< the stop signal closed the connection
    TimedOut,  ///< a bound passed; `error` says which
    Failed,    ///< no connection, a cut or malformed response; `error` says why
  };
  Ending ending = Ending::Failed;
  int status = 0;     ///< the response's status code; 0 before its head arrived
  std::string body;   ///< the body, unless a sink took it (see http_exchange)
  std::string error;  ///< one sentence, for TimedOut and Failed
};

/// Receives the body of a successful (2xx) response piece by piece, as
/// it arrives (chunked bodies already decoded).
using BodySink = std::function<void(std::string_view piece)>;

/// Responses kept whole are cut off past this size (the exchange fails).
inline constexpr std::size_t kMaxKeptBody = 16u * 1024 * 1024;

/// Sends `request` to `endpoint` and reads the response. With a `sink`, a
/// 2xx body goes to it and `body` stays empty; any other body is kept in
/// `body` (for its error text). `stop` may be null.
boost::asio::awaitable<HttpResult> http_exchange(HttpEndpoint endpoint, HttpRequest request, HttpLimits limits,
                                                 std::shared_ptr<StopSignal> stop, BodySink sink = {});

}  // namespace vantorel
