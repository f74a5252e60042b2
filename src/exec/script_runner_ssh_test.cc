// Remote runs against the real OpenSSH server the test command starts on
// 127.0.0.1, through the product's own ssh argument list.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "exec/script_runner.h"
#include "exec/ssh_connections.h"
#include "settings/uuid.h"
#include "support/run_task.h"
#include "support/test_services.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_task;

// Every remote case runs as the product runs it: through shared connections.
RunnerEnvironment shared_ssh_env() {
  // One instance serves the whole test process, so later tests can reuse a connection that an
  // earlier one opened.
  static const auto connections = std::make_shared<SshConnections>();
  // run_script uses the connections only when the profile's system is not Windows, so the Linux
  // profile is part of what makes these runs shared.
  RunnerEnvironment env = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
  env.connections = connections;
  return env;
}

RunResult run_remote(const Server& server, std::string script, std::chrono::seconds limit = 20s) {
  return run_task(run_script(shared_ssh_env(), server, std::move(script), limit));
}

// A loopback port that nothing listens on (bound, read, released).
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The length is both input and output: getsockname reads the room available and then fills in
  // the address with the port that was chosen.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and must be swapped back before it is used as a
  // number.
  return ntohs(address.sin_port);
}

// Live ssh clients (the wrapper execs /usr/bin/ssh) whose arguments hold
// `needle`.
std::vector<int> ssh_clients_with(std::string_view needle) {
  std::vector<int> found;
  for (int pid : testing::all_pids()) {
    // The kernel separates the arguments in cmdline with NUL bytes, so a needle has to lie within
    // one argument to be found.
    std::string cmdline = testing::read_proc_file(pid, "cmdline");
    // The test server runs on this same machine, so a remote shell can carry the needle in its
    // arguments too. Requiring the program path at the start leaves such processes out, and the
    // last check drops clients that have already ended.
    if (cmdline.starts_with("/usr/bin/ssh") && contains(cmdline, needle) && !testing::process_gone(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

TEST(RemoteRun, PassesOutputAndStatusThrough) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  struct Case {
    std::string script, output;
    int status;
  };
  // The cases cover the composition rules over a real connection: a line feed is added between
  // "out" and "err", stderr of only white space vanishes, and the lone byte 0xFF (octal 377) comes
  // back as the three bytes of U+FFFD.
  std::vector<Case> cases = {
      {"printf 'hello from %s' \"$(id -un)\"", "hello from " + ssh.user, 0},
      {"printf out; printf err >&2; exit 7", "out\nerr", 7},
      {"printf 'a\\n'; printf ' \\n ' >&2", "a\n", 0},
      {"printf '\\377'", "\xEF\xBF\xBD", 0},
      {"cd ~ && pwd", ssh.remote_home.string() + "\n", 0},
  };
  for (const auto& c : cases) {
    RunResult result = run_remote(server, c.script);
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.exit_status, c.status) << c.script;
  }
}

TEST(RemoteRun, PaddedUserAndHostStillConnect) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  // ssh_call trims the user and the host, and expand_home trims the key path. Padding left on any
  // of the three would make ssh look for a different user, host or file.
  server.username = "  " + server.username + "\t";
  server.hostname = " 127.0.0.1 ";
  server.ssh_key_path = "  " + server.ssh_key_path + "  ";
  EXPECT_EQ(run_remote(server, "printf ok").output, "ok");
}

TEST(RemoteRun, ConnectionFailuresComeBackAsSshSaidThem) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  testing::TempDir keys("vantorel-keys");
  auto stranger = keys.path() / "stranger";
  // The key is well formed but unknown to the server, so this case fails at authentication and not
  // while the file is read.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + stranger.string() + "'").c_str()), 0);

  struct Case {
    std::string label;
    Server server;
    std::string expected;
  };
  Server refused = testing::test_ssh_server(ssh);
  refused.port = closed_port();
  Server wrong_key = testing::test_ssh_server(ssh);
  wrong_key.ssh_key_path = stranger.string();
  Server missing_key = testing::test_ssh_server(ssh);
  missing_key.ssh_key_path = (keys.path() / "no-such-key").string();
  std::vector<Case> cases = {
      {"refused port", refused, "Connection refused"},
      {"key the server does not know", wrong_key, "Permission denied (publickey)"},
      {"key file missing", missing_key, "no-such-key"},
  };
  for (const auto& c : cases) {
    RunResult result = run_remote(c.server, "printf CONNECTION_OK");
    // 255 is the status ssh itself exits with when it can't connect or log in. The client did
    // start, so the run ends as Exited with ssh's own message and not with the runner's -1.
    EXPECT_EQ(result.exit_status, 255) << c.label << ": " << result.output;
    // Only a fragment is compared, since ssh puts changing details such as the port around it.
    EXPECT_TRUE(contains(result.output, c.expected)) << c.label << ": " << result.output;
    EXPECT_FALSE(contains(result.output, "CONNECTION_OK")) << c.label;
  }
}

TEST(RemoteRun, TimeOutEndsTheLocalSshChild) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  // A marker in the script finds this run's ssh process by its arguments.
  std::string marker = "vantorel-timeout-" + Uuid::random_v4().to_string();
  // The run proceeds on the pool's threads while this thread looks for its ssh client.
  asio::thread_pool pool(2);
  auto started = std::chrono::steady_clock::now();
  // The marker follows a "#", so the remote shell ignores it, yet it is part of the ssh client's
  // arguments, where ssh_clients_with can find it.
  auto future = asio::co_spawn(pool, run_script(shared_ssh_env(), server, "sleep 20 # " + marker, 5s), asio::use_future);
  // The 10 ms wait on the future also paces the search. The loop ends when a client is seen or
  // when the run is over, so it can't hang if none ever appears.
  std::vector<int> ssh_pids;
  while (ssh_pids.empty() && future.wait_for(10ms) != std::future_status::ready) ssh_pids = ssh_clients_with(marker);
  RunResult result = future.get();
  auto elapsed = std::chrono::steady_clock::now() - started;
  pool.join();

  EXPECT_EQ(result.output, "SSH command timed out");
  EXPECT_EQ(result.exit_status, -1);
  // The lower bound shows that the run lasted for its whole limit and was not ended by an early
  // failure.
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 20s);  // well before the remote sleep ends
  // With no ids the loop below would check nothing and the test would pass without proof.
  ASSERT_FALSE(ssh_pids.empty()) << "the ssh child was never seen";
  for (int pid : ssh_pids) {
    // The killed client is collected in the background after the result is delivered, so its
    // disappearance gets up to three seconds.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!testing::process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // The local client is gone; the server side may still finish its sleep.
    EXPECT_TRUE(testing::process_gone(pid)) << "ssh client " << pid;
  }
}

}  // namespace
}  // namespace vantorel
