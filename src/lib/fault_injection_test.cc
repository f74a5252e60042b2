// Faults in the middle of real commands: the SSH server dies during a run,
// the Docker daemon stops during a listing, a script floods both output
// streams, a script never ends. Each command must still give its normal
// reply, leave no process of its run behind, and the next command must
// work. Services that a test stops are private instances started into the
// test's own directory; the shared ones keep serving the other suites.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "util/shell_quote.h"
#include "support/commands_by_id.h"
#include "support/private_service.h"
#include "support/call_command.h"
#include "support/run_task.h"
#include "support/test_services.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::PrivateService;

// An application state holding one server. Build it after any FakeHome, so
// the runner sees that home.
std::unique_ptr<AppState> state_with(const fs::path& config_dir, const Server& server) {
  Settings settings;
  settings.servers = {server};
  settings.selected_server_id = server.id;
  return std::make_unique<AppState>(config_dir, std::move(settings),
                                    RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)));
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first `name` on this process's PATH, so a fake can hand over to it.
std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (auto dir : split(path ? path : "", ':')) {
    fs::path candidate = fs::path(std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

void expect_all_gone(const std::vector<int>& pids, const char* what) {
  for (int pid : pids) EXPECT_TRUE(testing::process_gone_soon(pid)) << what << " " << pid << " survived";
}

TEST(SshServerStopped, ConnectionTestGivesSshsReplyAndTheNextOneConnects) {
  PrivateService sshd(PrivateService::Kind::Ssh);
  if (auto problem = sshd.start()) FAIL() << "private sshd did not start: " << *problem;
  testing::TestSsh ssh = sshd.ssh();
  testing::ScopedEnv path("PATH", testing::path_with_ssh_wrapper(ssh, std::getenv("PATH")));
  // The test sshd sources ~/.session-start at each log-in: a slow one holds
  // the session open, as a slow remote log-in would.
  fs::path session_pid = ssh.remote_home / "session.pid";
  write_file(ssh.remote_home / ".session-start", "echo $$ > \"$HOME/session.pid\"; sleep 120\n");

  Server server = testing::test_ssh_server(ssh);
  testing::TempDir config("vantorel-config");
  auto state = state_with(config.path(), server);
  asio::thread_pool pool(2);
  auto reply = asio::co_spawn(pool, test_connection(*state, server.id.to_string()), asio::use_future);
  ASSERT_TRUE(wait_for_file(session_pid, 20s)) << "the remote session never started";
  std::vector<int> local_children = testing::without_ssh_masters(testing::live_descendants(::getpid()));
  ASSERT_FALSE(local_children.empty()) << "no ssh client was seen";
  testing::kill_tree(sshd.daemon_pid());

  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "the connection test hangs after sshd died";
  Outcome outcome = reply.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value()["ok"], false);
  EXPECT_THAT(outcome.value()["message"].get<std::string>(),
              AnyOf(HasSubstr("closed"), Eq("SSH command timed out")));
  expect_all_gone(local_children, "local child");
  unsigned long long remote_shell = 0;
  ASSERT_TRUE(parse_unsigned(trim(read_file(session_pid)), 4194304, remote_shell));
  EXPECT_TRUE(testing::process_gone_soon(static_cast<int>(remote_shell)));

  // The server comes back (on a new port); the same state connects.
  fs::remove(ssh.remote_home / ".session-start");
  sshd.stop();
  if (auto problem = sshd.start()) FAIL() << "private sshd did not restart: " << *problem;
  Settings next = state->settings.copy();
  next.servers[0].port = sshd.ssh().port;
  state->settings.replace(std::move(next));
  Outcome again = testing::call_command(*state, "test_connection", testing::server_args(server.id.to_string()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), testing::check_reply_json(true, "Connected"));
  pool.join();
}

TEST(DockerDaemonStopped, ListingInFlightRepliesAndTheNextListingWorks) {
  PrivateService engine(PrivateService::Kind::Docker);
  if (auto problem = engine.start()) FAIL() << "private Docker engine did not start: " << *problem;
  const std::string host = engine.var("VANTOREL_TEST_DOCKER_HOST");
  const std::string image = engine.var("VANTOREL_TEST_IMAGE");
  const std::string real_docker = program_on_path("docker");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("vt-stopped-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    auto created = testing::run_command("DOCKER_HOST=" + shell_quote(host) + " docker create --name " + names.back() +
                                        " " + image + " --served-model-name served-" + std::to_string(i));
    ASSERT_EQ(created.status, 0) << created.output;
  }

  testing::FakeHome home;
  home.add_profile_line("export DOCKER_HOST=" + shell_quote(host));
  // While $HOME/hold exists, the listing's inspect call waits for
  // $HOME/go: the daemon is stopped between two docker calls of one run.
  home.add_program("docker",
                   "if [ \"$1\" = inspect ] && [ -f \"$HOME/hold\" ]; then\n"
                   "  : > \"$HOME/held\"; i=0\n"
                   "  while [ ! -f \"$HOME/go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                   "fi\n"
                   "exec " + shell_quote(real_docker) + " \"$@\"");
  write_file(home.home() / "hold", "");
  Server server = testing::local_test_server();
  testing::TempDir config("vantorel-config");
  auto state = state_with(config.path(), server);
  asio::thread_pool pool(2);
  auto reply = asio::co_spawn(pool, list_containers(*state, server.id.to_string()), asio::use_future);
  ASSERT_TRUE(wait_for_file(home.home() / "held", 30s)) << "the listing never reached its inspect call";
  std::vector<int> children = testing::live_descendants(::getpid());
  int daemon = engine.daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  ASSERT_TRUE(testing::process_gone_soon(daemon, 30s)) << "dockerd did not stop";
  write_file(home.home() / "go", "");

  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "the listing hangs after the daemon stopped";
  Outcome outcome = reply.get();
  // The run reached its status marker with Docker's complaint after it:
  // no container can be read, which is an empty list, not an error.
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), Json::array());
  expect_all_gone(children, "listing process");

  fs::remove(home.home() / "hold");
  if (auto problem = engine.start()) FAIL() << "private Docker engine did not restart: " << *problem;
  Outcome again = testing::call_command(*state, "list_containers", testing::server_args(server.id.to_string()));
  ASSERT_TRUE(again.ok()) << again.error();
  for (size_t i = 0; i < names.size(); ++i) {
    const Json* found = nullptr;
    for (const auto& item : again.value()) {
      if (item["name"] == names[i]) found = &item;
    }
    ASSERT_NE(found, nullptr) << names[i] << " missing from " << again.value().dump();
    EXPECT_EQ((*found)["servedModelName"], "served-" + std::to_string(i));
  }
  pool.join();
}

// 100 MB through one command: the suite runs alone ("*Stress").
TEST(FloodStress, CheckDockerTakesFiftyMegabytesOnEachStreamInterleaved) {
  testing::FakeHome home;
  const size_t chunk = 1u << 20, chunks = 50, size = chunk * chunks;
  write_file(home.home() / "o.bin", std::string(chunk, 'o'));
  write_file(home.home() / "e.bin", std::string(chunk, 'e'));
  // Alternates between the streams: each write blocks until the reader
  // drains that pipe, so reading one stream to its end first deadlocks.
  home.add_program("docker",
                   "i=0; while [ $i -lt 50 ]; do cat \"$HOME/o.bin\"; cat \"$HOME/e.bin\" >&2; i=$((i+1)); done");
  Server server = testing::local_test_server();
  testing::TempDir config("vantorel-config");
  auto state = state_with(config.path(), server);
  Outcome outcome = testing::call_command(*state, "check_docker", testing::server_args(server.id.to_string()));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // A multi-line answer is a failed check shown whole: stdout, a line
  // feed, stderr.
  EXPECT_EQ(outcome.value()["ok"], false);
  const std::string message = outcome.value()["message"].get<std::string>();
  ASSERT_EQ(message.size(), 2 * size + 1) << message.substr(0, 200);
  EXPECT_EQ(message.find_first_not_of('o'), size);
  EXPECT_EQ(message[size], '\n');
  EXPECT_EQ(message.find_first_not_of('e', size + 1), std::string::npos);
  EXPECT_EQ(testing::without_ssh_masters(testing::live_descendants(::getpid())), std::vector<int>{});
}

TEST(NeverEndingScript, ConnectionTestTimesOutAndLeavesNoProcess) {
  testing::FakeHome home;
  // Ignores TERM, never ends, and leaves children and grandchildren that
  // do the same; every one writes its pid.
  home.add_program("hang",
                   "trap '' TERM\n"
                   "echo $$ >> \"$HOME/pids\"\n"
                   "( trap '' TERM; sleep 1000 & echo $! >> \"$HOME/pids\"; while :; do sleep 1; done ) &\n"
                   "echo $! >> \"$HOME/pids\"\n"
                   "sh -c 'trap \"\" TERM; echo $$ >> \"$HOME/pids\"; exec sleep 1000' &\n"
                   "while :; do sleep 1; done");
  home.add_profile_line("if [ -f \"$HOME/hang-on\" ]; then echo $$ >> \"$HOME/pids\"; hang; fi");
  write_file(home.home() / "hang-on", "");
  Server server = testing::local_test_server();
  testing::TempDir config("vantorel-config");
  auto state = state_with(config.path(), server);
  state->time_limit_cap = 3s;  // in place of the check's own 15 s

  auto started = std::chrono::steady_clock::now();
  Outcome outcome = testing::call_command(*state, "test_connection", testing::server_args(server.id.to_string()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), testing::check_reply_json(false, "Local command timed out"));
  EXPECT_GE(elapsed, 3s);
  auto pids = testing::parse_pids(read_file(home.home() / "pids"));
  EXPECT_EQ(pids.size(), 5u) << read_file(home.home() / "pids");
  expect_all_gone(pids, "process of the run");
  EXPECT_EQ(testing::without_ssh_masters(testing::live_descendants(::getpid())), std::vector<int>{});

  fs::remove(home.home() / "hang-on");
  Outcome again = testing::call_command(*state, "test_connection", testing::server_args(server.id.to_string()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), testing::check_reply_json(true, "Connected to this computer"));
}

}  // namespace
}  // namespace vantorel
