/*
 * Chooses the transport for one HTTP exchange and hands everything else to it. A Unix socket
 * endpoint goes to the socket code; a TCP endpoint has its address parsed and then runs the shared
 * exchange template. Both paths take over the request, stop signal and sink by move.
 */
#include "http/http_client.h"

#include <boost/asio/ip/tcp.hpp>

#include "http/http_exchange.h"
#include "http/unix_socket_exchange.h"

namespace vantorel {

namespace asio = boost::asio;

std::string HttpEndpoint::describe() const {
  if (kind == Kind::UnixSocket) return socket.string();
  return host + ":" + std::to_string(port);
}

asio::awaitable<HttpResult> http_exchange(HttpEndpoint endpoint, HttpRequest request, HttpLimits limits,
                                          std::shared_ptr<StopSignal> stop, BodySink sink) {
  if (endpoint.kind == HttpEndpoint::Kind::UnixSocket) {
    co_return co_await exchange_over_unix_socket(std::move(endpoint), std::move(request), limits, std::move(stop),
                                                 std::move(sink));
  }
  // The error_code overload keeps a bad address from throwing. No name lookup takes place, so
  // "localhost" fails here before any connection is tried.
  boost::system::error_code bad_address;
  auto address = asio::ip::make_address(endpoint.host, bad_address);
  if (bad_address) {
    co_return http_detail::failed(HttpResult::Ending::Failed, "Not a numeric address: " + endpoint.host + ".");
  }
  std::string host_header = endpoint.describe();
  // An IPv6 address needs brackets in the Host header, or its colons would run into the port: ::1
  // with port 8000 becomes [::1]:8000.
  if (address.is_v6()) host_header = "[" + endpoint.host + "]:" + std::to_string(endpoint.port);
  co_return co_await http_detail::exchange<asio::ip::tcp>(asio::ip::tcp::endpoint(address, endpoint.port),
                                                          std::move(host_header), endpoint.describe(),
                                                          std::move(request), limits, std::move(stop),
                                                          std::move(sink));
}

}  // namespace vantorel
