/*
 * Refuses a path that cannot fit a socket address before any connection is tried, then hands the
 * whole exchange to the generic http_detail::exchange, instantiated for Unix-domain streams.
 */
#include "http/unix_socket_exchange.h"

#include <boost/asio/local/stream_protocol.hpp>

#include "http/http_exchange.h"

namespace vantorel {

// Parameters come by value so that the coroutine's frame owns them across every suspension; a
// reference could outlive the caller's object.
boost::asio::awaitable<HttpResult> exchange_over_unix_socket(HttpEndpoint endpoint, HttpRequest request,
                                                             HttpLimits limits, std::shared_ptr<StopSignal> stop,
                                                             BodySink sink) {
  using Protocol = boost::asio::local::stream_protocol;
  const std::string path = endpoint.socket.string();
  // sockaddr_un holds about 107 bytes; the endpoint would throw beyond.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return http_detail::failed(HttpResult::Ending::Failed, "The socket path is too long: " + path + ".");
  }
  co_return co_await http_detail::exchange<Protocol>(Protocol::endpoint(path), "localhost", path, std::move(request),
                                                     limits, std::move(stop), std::move(sink));
}

}  // namespace vantorel
