#include "http/unix_socket_exchange.h"

namespace vantorel {

// A remote model is reached through a forward to a Unix-domain socket; the
// Windows profile forwards to such sockets only once a Windows runtime can
// test it.
boost::asio::awaitable<HttpResult> exchange_over_unix_socket(HttpEndpoint endpoint, HttpRequest, HttpLimits,
                                                             std::shared_ptr<StopSignal>, BodySink) {
  HttpResult result;
  result.ending = HttpResult::Ending::Failed;
  result.error = "Models on other servers cannot be reached from this computer through a local socket on Windows yet (" +
                 endpoint.socket.string() + ").";
  co_return result;
}

}  // namespace vantorel
