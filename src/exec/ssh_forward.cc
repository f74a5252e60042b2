#include "exec/ssh_forward.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantorel {

namespace asio = boost::asio;

bool local_port_free(std::uint16_t port) {
  if (port == 0) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
  // ssh sets SO_REUSEADDR on its listeners too: only a socket that listens
  // (or is bound) on the port, on 127.0.0.1 or every address, stops it.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace vantorel
