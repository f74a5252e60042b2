// Forwards on the shared connections against the real test sshd: they
// answer, listen on 127.0.0.1 only, come back on the same port after their
// master is killed, and leave nothing listening once cancelled or closed.
#include "exec/ssh_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/run_task.h"
#include "support/test_services.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_task;

// A stand-in for a model's port on the server (the test sshd's loopback is
// this machine's): every connection gets `reply`, then end of file.
class ModelPortStandIn {
 public:
  explicit ModelPortStandIn(std::string reply) : reply_(std::move(reply)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      while (!stop_) {
        asio::ip::tcp::socket peer(io_);
        boost::system::error_code ec;
        acceptor_.accept(peer, ec);
        if (ec || stop_) break;
        asio::write(peer, asio::buffer(reply_), ec);
      }
    });
  }
  ~ModelPortStandIn() {
    stop_ = true;
    boost::system::error_code ignored;
    // Wakes the blocking accept.
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a connection to `address` gives before end of file ("" when it
// cannot connect); at most 10 s.
std::string read_to_end(int fd, const sockaddr* address, socklen_t length) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  if (::connect(fd, address, length) == 0) {
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string answer_over_tcp(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return read_to_end(::socket(AF_INET, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&address), sizeof address);
}

std::string answer_over_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return read_to_end(::socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// The local addresses (hex, as the kernel lists them) that listen on TCP `port`.
std::vector<std::string> tcp_listeners_on(std::uint16_t port) {
  std::vector<std::string> found;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && local.substr(colon + 1) == wanted) found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

// A free port on 127.0.0.1 now.
std::uint16_t unused_local_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// Waits (up to `within`) until `condition` holds.
template <class F>
bool holds_within(F condition, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct ForwardPool {
  ForwardPool() : env(RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux))) {}
  ForwardResult add(const Server& server, ForwardSpec spec) {
    return run_task(connections.add_forward(ssh_call(server, env), spec, std::chrono::steady_clock::now() + 60s));
  }
  bool cancel(std::uint64_t id) {
    return run_task(connections.cancel_forward(id, std::chrono::steady_clock::now() + 20s));
  }
  RunnerEnvironment env;
  SshConnections connections;
};

std::string forward_refusal(const ForwardResult& result) {
  const auto* text = std::get_if<std::string>(&result);
  return text ? *text : "";
}

TEST(SshForwards, TcpForwardAnswersOnLoopbackOnlyAndComesBackAfterItsMasterIsKilled) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  testing::use_ssh_wrapper(ssh);
  Server server = testing::test_ssh_server(ssh);
  ModelPortStandIn model("model says hi\n");
  ForwardPool pool;
  const std::uint16_t port = unused_local_port();
  ASSERT_TRUE(local_port_free(port));
  ForwardResult made = pool.add(server, {port, model.port()});
  ASSERT_TRUE(std::holds_alternative<ForwardInfo>(made)) << forward_refusal(made);
  const ForwardInfo forward = std::get<ForwardInfo>(made);
  EXPECT_TRUE(forward.open);
  EXPECT_EQ(forward.local_port, port);
  EXPECT_EQ(forward.remote_port, model.port());
  EXPECT_EQ(forward.destination, ssh.user + "@127.0.0.1");
  EXPECT_EQ(answer_over_tcp("127.0.0.1", port), "model says hi\n");
  EXPECT_EQ(tcp_listeners_on(port), std::vector<std::string>{"0100007F"}) << "listens beyond 127.0.0.1";
  EXPECT_FALSE(local_port_free(port));

  // The master dies (as on a dropped connection): no script comes, yet the
  // forward comes back on the same port by itself (within a few seconds;
  // the limit here is for a loaded machine).
  auto masters = pool.connections.master_pids();
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  ASSERT_TRUE(testing::process_gone_soon(masters[0]));
  EXPECT_TRUE(holds_within([&] { return answer_over_tcp("127.0.0.1", port) == "model says hi\n"; }, 30s))
      << "the forward did not come back on port " << port;
  EXPECT_TRUE(pool.connections.forward(forward.id)->open);
  EXPECT_NE(pool.connections.master_pids(), masters);

  // A second forward of the same destination rides the same master.
  const std::uint16_t second_port = unused_local_port();
  ForwardResult second = pool.add(server, {second_port, model.port()});
  ASSERT_TRUE(std::holds_alternative<ForwardInfo>(second)) << forward_refusal(second);
  EXPECT_EQ(pool.connections.master_pids().size(), 1u);
  ASSERT_EQ(pool.connections.forwards().size(), 2u);
  EXPECT_EQ(pool.connections.forwards()[0].id, forward.id);

  // Cancelled: the port is free again, the other forward stays.
  EXPECT_TRUE(pool.cancel(forward.id));
  EXPECT_FALSE(pool.cancel(forward.id));
  EXPECT_TRUE(holds_within([&] { return tcp_listeners_on(port).empty(); }, 5s));
  EXPECT_FALSE(pool.connections.forward(forward.id));
  EXPECT_EQ(answer_over_tcp("127.0.0.1", second_port), "model says hi\n");

  // Closed: nothing of ours listens any more.
  masters = pool.connections.master_pids();
  pool.connections.close();
  for (int pid : masters) EXPECT_TRUE(testing::process_gone_soon(pid));
  EXPECT_TRUE(tcp_listeners_on(second_port).empty());
}

TEST(SshForwards, SocketForwardIsPrivateKeepsItsPathAndIsRemovedWhenCancelled) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  testing::use_ssh_wrapper(ssh);
  Server server = testing::test_ssh_server(ssh);
  ModelPortStandIn model("through the socket\n");
  ForwardPool pool;
  ForwardResult made = pool.add(server, {std::nullopt, model.port()});
  ASSERT_TRUE(std::holds_alternative<ForwardInfo>(made)) << forward_refusal(made);
  const ForwardInfo forward = std::get<ForwardInfo>(made);
  ASSERT_FALSE(forward.socket_path.empty());
  EXPECT_FALSE(forward.local_port);
  EXPECT_EQ(fs::path(forward.socket_path).parent_path(), *pool.connections.control_folder());
  struct stat info;
  ASSERT_EQ(::stat(forward.socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u) << "other users may open the socket";
  EXPECT_EQ(answer_over_socket(forward.socket_path), "through the socket\n");

  // A replaced master brings it back on the same path.
  auto masters = pool.connections.master_pids();
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  ASSERT_TRUE(testing::process_gone_soon(masters[0]));
  EXPECT_TRUE(holds_within([&] { return answer_over_socket(forward.socket_path) == "through the socket\n"; }, 30s));

  EXPECT_TRUE(pool.cancel(forward.id));
  EXPECT_FALSE(fs::exists(forward.socket_path));
}

TEST(SshForwards, RefusalsGiveSshsWords) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  testing::use_ssh_wrapper(ssh);
  Server server = testing::test_ssh_server(ssh);
  ModelPortStandIn model("x");
  ForwardPool pool;
  const std::uint16_t port = unused_local_port();
  ASSERT_TRUE(std::holds_alternative<ForwardInfo>(pool.add(server, {port, model.port()})));
  // The same port again: the master cannot listen on it twice.
  ForwardResult again = pool.add(server, {port, static_cast<std::uint16_t>(model.port() + 1)});
  EXPECT_TRUE(contains(forward_refusal(again), "forwarding request failed")) << forward_refusal(again);
  EXPECT_EQ(pool.connections.forwards().size(), 1u);
  // A server that lets nobody in: the master's own words.
  Server refused = server;
  refused.username = "root";
  ForwardResult none = pool.add(refused, {unused_local_port(), model.port()});
  EXPECT_TRUE(contains(forward_refusal(none), "Permission denied")) << forward_refusal(none);
}

}  // namespace
}  // namespace vantorel
