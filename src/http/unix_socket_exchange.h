// http_exchange over a Unix-domain socket; each OS has its own file
// (unix_socket_exchange_posix.cc, _win32.cc), chosen by the build.
#pragma once

#include "http/http_client.h"

namespace vantorel {

/// As http_exchange, for an endpoint of kind UnixSocket. Where the system
/// has no such sockets the exchange fails with a sentence saying so.
boost::asio::awaitable<HttpResult> exchange_over_unix_socket(HttpEndpoint endpoint, HttpRequest request,
                                                             HttpLimits limits, std::shared_ptr<StopSignal> stop,
                                                             BodySink sink);

}  // namespace vantorel
