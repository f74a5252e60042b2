// Shared SSH connections against real sshd instances on 127.0.0.1: sharing,
// the session cap, stale and killed masters, time-outs, the control folder
// and the end of every master with its owner.
#include "exec/ssh_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "settings/settings_store.h"
#include "support/private_service.h"
#include "support/run_task.h"
#include "support/test_services.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_task;

TEST(ClassifySession, OnlyFailuresBeforeTheSessionCount) {
  struct Case {
    std::int32_t status;
    std::string err;
    SessionFault fault;
  };
  const Case cases[] = {
      {255, "mux_client_request_session: session request failed: Session open refused by peer\r\n",
       SessionFault::Refused},
      {255, "mux_client_request_session: read from master failed: Broken pipe\r\n", SessionFault::MasterFailed},
      {255, "mux_client_request_session: master alive check failed\r\n", SessionFault::MasterFailed},
      // The remote command's own words, or its own status, are results.
      {1, "mux_client_request_session: read from master failed\r\n", SessionFault::None},
      {255, "ssh: connect to host 10.0.0.1 port 22: Connection refused\r\n", SessionFault::None},
      {255, "", SessionFault::None},
  };
  for (const auto& c : cases) {
    CommandRun run;
    run.ending = CommandRun::Ending::Exited;
    run.err = c.err;
    run.exit.code = c.status;
    EXPECT_EQ(classify_session(run), c.fault) << c.err;
  }
  // A client that found our socket dead and could not log in on its own.
  const std::string path = "/run/user/0/vantorel-ssh-abc/0123456789abcdef-1";
  const std::string no_login = "kex_exchange_identification: Connection closed by remote host\r\n";
  const Case dead_socket[] = {
      {255, "Control socket connect(" + path + "): Connection refused\r\n" + no_login, SessionFault::MasterFailed},
      {255, "muxclient: master hello exchange failed\r\n" + no_login, SessionFault::MasterFailed},
      {255, "Control socket connect(/elsewhere): Connection refused\r\n" + no_login, SessionFault::None},
      {0, "Control socket connect(" + path + "): Connection refused\r\n", SessionFault::None},
  };
  for (const auto& c : dead_socket) {
    CommandRun run;
    run.ending = CommandRun::Ending::Exited;
    run.err = c.err;
    run.exit.code = c.status;
    EXPECT_EQ(classify_session(run, path), c.fault) << c.err;
  }
  CommandRun timed_out;
  timed_out.ending = CommandRun::Ending::TimedOut;
  timed_out.exit.code = 255;
  timed_out.err = "mux_client_request_session: session request failed\r\n";
  EXPECT_EQ(classify_session(timed_out), SessionFault::None);
}

TEST(StripFallbackNotice, OnlyOurSocketsNoticeAtTheStart) {
  std::string path = "/run/user/0/vantorel-ssh-abc/0123456789abcdef-1";
  EXPECT_EQ(strip_fallback_notice("Control socket connect(" + path + "): Connection refused\r\nPermission denied\r\n",
                                  path),
            "Permission denied\r\n");
  std::string other = "Control socket connect(/elsewhere): Connection refused\r\n";
  EXPECT_EQ(strip_fallback_notice(other, path), other);
  EXPECT_EQ(strip_fallback_notice("x\nControl socket connect(" + path + "): y\n", path),
            "x\nControl socket connect(" + path + "): y\n");
}

TEST(ControlSocketName, ShortAndDistinct) {
  std::set<std::string> names = {control_socket_name("a", 1), control_socket_name("b", 1),
                                 control_socket_name("a", 2), control_socket_name(std::string(5000, 'k'), 1)};
  EXPECT_EQ(names.size(), 4u);
  for (const auto& name : names) EXPECT_LE(name.size(), 32u) << name;
}

// A connection pool of the test's own, with the environment that uses it.
struct Pool {
  explicit Pool(SshConnections::Options options = {}) : connections(std::make_shared<SshConnections>(options)) {
    env.connections = connections;
  }
  RunResult run(const Server& server, std::string script, std::chrono::seconds limit = 20s) {
    return run_task(run_script(env, server, std::move(script), limit));
  }
  // Runs until the master has logged in (its socket exists), so the next
  // script is a session.
  // A master that could not log in (a slow login on a loaded machine) is
  // started again by a script after a plain login has worked: runs go on
  // until one is up, for a minute at most.
  ::testing::AssertionResult warm(const Server& server) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      run(server, "true");
      for (int i = 0; i < 40; ++i) {
        if (auto folder = connections->control_folder()) {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(*folder, ec)) {
            if (entry.is_socket()) return ::testing::AssertionSuccess();
          }
        }
        std::this_thread::sleep_for(25ms);
      }
    }
    std::string said;
    for (const auto& text : connections->failed_logins()) said += "\n" + text;
    return ::testing::AssertionFailure() << "no master came up; masters that failed said:" << said;
  }
  // The client end of the connection a script ran on ("127.0.0.1 PORT").
  std::string connection_of(const Server& server) {
    RunResult r = run(server, "set -- $SSH_CONNECTION; printf '%s %s' \"$1\" \"$2\"");
    return r.exit_status == 0 ? r.output : "failed: " + r.output;
  }

  std::shared_ptr<SshConnections> connections;
  RunnerEnvironment env = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
};

TEST(SharedSsh, SessionsShareOneConnectionPerDestination) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  testing::TempDir runtime("vantorel-runtime");
  SshConnections::Options options;
  options.runtime_dir = runtime.path();
  Pool pool(options);
  Server server = testing::test_ssh_server(ssh);
  // Only the key file differs (the same key at another path).
  testing::TempDir keys("vantorel-keys");
  Server other_key = server;
  other_key.ssh_key_path = (keys.path() / "copy").string();
  fs::copy_file(ssh.key_path, other_key.ssh_key_path);
  fs::permissions(other_key.ssh_key_path, fs::perms::owner_read | fs::perms::owner_write);

  std::set<std::string> connections;
  for (const Server* s : {&server, &other_key}) {
    // Two scripts on one live master share its connection. A master lost
    // between them (a login dropped by a loaded machine's sshd) is replaced,
    // and the scripts run on: that pair proves nothing, so it is tried again.
    std::string first, second;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_TRUE(pool.warm(*s));
      const std::vector<int> masters = pool.connections->master_pids();
      first = pool.connection_of(*s);
      second = pool.connection_of(*s);
      if (first == second || pool.connections->master_pids() == masters) break;
    }
    std::string said;
    for (const auto& text : pool.connections->failed_logins()) said += "\n" + text;
    EXPECT_EQ(second, first) << "two scripts, two connections, under one master" << said;
    connections.insert(first);
  }
  EXPECT_EQ(connections.size(), 2u) << "destinations shared a connection";
  EXPECT_EQ(pool.connections->master_pids().size(), 2u);
  // Only the user differs, and the server lets that user in on no terms: a
  // script for it must not ride the open connection of the other user.
  Server other_user = server;
  other_user.username = "root";
  RunResult refused = pool.run(other_user, "printf shared");
  EXPECT_EQ(refused.exit_status, 255) << refused.output;
  EXPECT_TRUE(contains(refused.output, "Permission denied")) << refused.output;

  // The control folder: private, inside the runtime folder, gone at close.
  auto folder = pool.connections->control_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), runtime.path());
  struct stat info;
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<int> masters = pool.connections->master_pids();
  pool.connections->close();
  for (int pid : masters) EXPECT_TRUE(testing::process_gone_soon(pid)) << "master " << pid;
  EXPECT_FALSE(fs::exists(*folder));
  // Closed: scripts still run, each on a login of its own.
  EXPECT_EQ(pool.run(server, "printf ok").output, "ok");
}

TEST(SharedSsh, MastersCloseWhenIdle) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  SshConnections::Options options;
  options.idle = 300ms;
  Pool pool(options);
  Server server = testing::test_ssh_server(ssh);
  ASSERT_TRUE(pool.warm(server));
  auto masters = pool.connections->master_pids();
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_TRUE(testing::process_gone_soon(masters[0], 5000ms));
  EXPECT_TRUE(pool.connections->master_pids().empty());
  EXPECT_EQ(pool.run(server, "printf again").output, "again");
}

TEST(SharedSsh, TimeOutLeavesTheConnectionUsable) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Pool pool;
  Server server = testing::test_ssh_server(ssh);
  ASSERT_TRUE(pool.warm(server));
  std::string connection = pool.connection_of(server);
  auto started = std::chrono::steady_clock::now();
  RunResult late = pool.run(server, "sleep 30", 2s);
  EXPECT_EQ(late.output, "SSH command timed out");
  EXPECT_EQ(late.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "the reply waited for the remote command";
  EXPECT_EQ(pool.connection_of(server), connection);
  EXPECT_EQ(pool.run(server, "printf next").output, "next");
}

TEST(SharedSsh, KilledMasterCostsNothingVisible) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Pool pool;
  Server server = testing::test_ssh_server(ssh);
  ASSERT_TRUE(pool.warm(server));
  auto masters = pool.connections->master_pids();
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  ASSERT_TRUE(testing::process_gone_soon(masters[0]));
  RunResult next = pool.run(server, "printf 'after kill'");
  EXPECT_EQ(next.output, "after kill");
  EXPECT_EQ(next.exit_status, 0);
}

// `count` scripts started together on `server`, each run through `script`
// with its index; their results in index order.
std::vector<RunResult> run_together(const RunnerEnvironment& env, const Server& server, int count,
                                    const std::function<std::string(int)>& script) {
  asio::thread_pool workers(8);
  std::vector<std::future<RunResult>> replies;
  for (int i = 0; i < count; ++i) {
    replies.push_back(asio::co_spawn(workers, run_script(env, server, script(i), 30s), asio::use_future));
  }
  std::vector<RunResult> results;
  for (auto& reply : replies) results.push_back(reply.get());
  workers.join();
  return results;
}

// The connection a script ran on, printed by the script itself.
const std::string kPrintConnection = "set -- $SSH_CONNECTION; printf '%s %s' \"$1\" \"$2\"";

TEST(SharedSsh, ScriptsWaitForTheMasterLoggingInRatherThanLogInThemselves) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  SshConnections::Options options;
  options.login_wait = 20s;
  Pool pool(options);
  Server server = testing::test_ssh_server(ssh);
  std::set<std::string> connections;
  for (const auto& r : run_together(pool.env, server, 20, [](int) { return kPrintConnection; })) {
    ASSERT_EQ(r.exit_status, 0) << r.output;
    connections.insert(r.output);
  }
  // The first script's own login, and the master every other one waited for.
  EXPECT_LE(connections.size(), 2u);
}

// Thirty scripts that each wait until all thirty have started: they finish
// only when the connection carries them all at once.
TEST(SharedSsh, AsManySessionsAtOnceAsTheServerAllows) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  if (ssh.remote_home.empty()) GTEST_SKIP() << "no remote home";
  Pool pool;
  Server server = testing::test_ssh_server(ssh);
  ASSERT_TRUE(pool.warm(server));
  std::string connection = pool.connection_of(server);
  std::string folder = shell_quote((ssh.remote_home / ("barrier-" + std::to_string(::getpid()))).string());
  ASSERT_EQ(pool.run(server, "rm -rf " + folder + " && mkdir " + folder).exit_status, 0);
  auto results = run_together(pool.env, server, 30, [&](int i) {
    return "cd " + folder + " && : >" + std::to_string(i) +
           " && n=0; while [ \"$(ls | wc -l)\" -lt 30 ]; do n=$((n+1)); [ $n -lt 300 ] || exit 7; sleep 0.05; done; " +
           kPrintConnection;
  });
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output, connection);
  }
  pool.run(server, "rm -rf " + folder);
  EXPECT_EQ(pool.connections->session_limits(), std::vector<std::optional<int>>{std::nullopt});
}

// Tests that restart or cap their server get one of their own.
class PrivateSshd : public ::testing::Test {
 protected:
  void start(const std::string& variables = "") {
    if (auto problem = sshd_.start(variables)) FAIL() << "private sshd did not start: " << *problem;
    ssh_ = sshd_.ssh();
    path_.emplace("PATH", testing::path_with_ssh_wrapper(ssh_, std::getenv("PATH")));
  }
  testing::PrivateService sshd_{testing::PrivateService::Kind::Ssh};
  testing::TestSsh ssh_;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(PrivateSshd, RestartedServerNextCommandSucceeds) {
  ASSERT_NO_FATAL_FAILURE(start());
  Pool pool;
  Server server = testing::test_ssh_server(ssh_);
  ASSERT_TRUE(pool.warm(server));
  std::string before = pool.connection_of(server);
  if (auto problem = sshd_.restart()) FAIL() << "sshd did not restart: " << *problem;
  RunResult next = pool.run(server, "printf back");
  EXPECT_EQ(next.output, "back");
  EXPECT_EQ(next.exit_status, 0);
  // And sharing resumes on a fresh connection.
  ASSERT_TRUE(pool.warm(server));
  std::string after = pool.connection_of(server);
  EXPECT_NE(after, before);
  EXPECT_EQ(pool.connection_of(server), after);
}

TEST_F(PrivateSshd, MoreConcurrentScriptsThanTheServerAllowsSessions) {
  ASSERT_NO_FATAL_FAILURE(start("VANTOREL_TEST_SSH_MAX_SESSIONS=10"));
  Server server = testing::test_ssh_server(ssh_);
  // Our cap as the server's, then a cap the server does not honour.
  for (int cap : {10, 30}) {
    SshConnections::Options options;
    options.sessions_per_connection = cap;
    Pool pool(options);
    ASSERT_TRUE(pool.warm(server));
    asio::thread_pool workers(8);
    std::vector<std::future<RunResult>> replies;
    for (int i = 0; i < 30; ++i) {
      std::string script = "sleep 0.3; printf 'reply %s' " + std::to_string(i);
      replies.push_back(asio::co_spawn(workers, run_script(pool.env, server, script, 30s), asio::use_future));
    }
    for (int i = 0; i < 30; ++i) {
      RunResult r = replies[i].get();
      EXPECT_EQ(r.output, "reply " + std::to_string(i)) << "cap " << cap;
      EXPECT_EQ(r.exit_status, 0) << "cap " << cap;
    }
    workers.join();
    // Beyond the server's cap, its refusal set the connection's limit.
    if (cap > 10) {
      auto limits = pool.connections->session_limits();
      ASSERT_EQ(limits.size(), 1u);
      ASSERT_TRUE(limits[0]);
      EXPECT_GE(*limits[0], 1);
      EXPECT_LE(*limits[0], 10);
    }
  }
}

// A script kept from a session by the connection's cap does not wait out
// its time (a cap learned low on a busy machine would turn that into a
// time-out): after a quarter of it, it logs in on a connection of its own.
TEST(SharedSsh, AScriptKeptFromASessionTooLongLogsInOnItsOwn) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  if (ssh.remote_home.empty()) GTEST_SKIP() << "the test sshd's home is not known";
  Server server = testing::test_ssh_server(ssh);
  SshConnections::Options options;
  options.sessions_per_connection = 1;
  Pool pool(options);
  ASSERT_TRUE(pool.warm(server));
  const std::string shared = pool.connection_of(server);
  const std::string flag = "vt-held-" + std::to_string(::getpid());
  const fs::path held = ssh.remote_home / flag;
  asio::thread_pool workers(1);
  auto holder = asio::co_spawn(workers, run_script(pool.env, server, "touch ~/" + flag + "; sleep 20", 60s),
                               asio::use_future);
  for (int i = 0; i < 2400 && !fs::exists(held); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(held)) << "the holding script never ran";
  RunResult own = pool.run(server, "set -- $SSH_CONNECTION; printf '%s %s' \"$1\" \"$2\"", 16s);
  EXPECT_EQ(own.exit_status, 0) << own.output;
  EXPECT_NE(own.output, shared);
  EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the session was free after all";
  EXPECT_EQ(holder.get().exit_status, 0);
  workers.join();
  fs::remove(held);
}

TEST(SharedSsh, WindowsProfileNeverShares) {
  Pool pool;
  pool.env.profile = HostProfile::for_os(HostOs::Windows);
  pool.env.system_root = std::nullopt;
  Server server;
  server.kind = ServerKind::Remote;
  server.hostname = "127.0.0.1";
  server.port = 22;
  // No ssh.exe here: the plain command line was tried, no master was.
  RunResult r = pool.run(server, "true");
  EXPECT_TRUE(r.output.starts_with("Unable to start SSH: ")) << r.output;
  EXPECT_TRUE(pool.connections->master_pids().empty());
  EXPECT_FALSE(pool.connections->control_folder());
}

// The headless tool on one test-sshd server, its requests through a fifo
// on descriptor 3. The folder's name is short so the control folder fits
// under the runtime folder (else it goes to /tmp and nothing is checked).
struct HeadlessOnSsh {
  HeadlessOnSsh(const testing::TestSsh& ssh, const Server& server, const char* name)
      : ssh_(ssh), dir(name), config(dir.path() / "config"), runtime(dir.path() / "run") {
    fs::create_directories(config);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    Settings settings;
    settings.servers = {server};
    settings.selected_server_id = server.id;
    EXPECT_FALSE(write_settings(config, settings));
    request = "{\"id\":1,\"command\":\"test_connection\",\"args\":{\"serverId\":\"" + server.id.to_string() + "\"}}";
  }
  // Starts the tool in the background as $tool, fed from the fifo "in".
  std::string start_script() const {
    return "cd " + shell_quote(dir.path().string()) + " || exit 1\nmkfifo in\nXDG_RUNTIME_DIR=" +
           shell_quote(runtime.string()) + " PATH=" + shell_quote(testing::path_with_ssh_wrapper(ssh_, std::getenv("PATH"))) +
           " " + shell_quote(VANTOREL_HEADLESS_PATH) + " --config-dir config <in >out 2>err & tool=$!\nexec 3>in\n";
  }
  // The class keeps the pattern from matching the script's own line.
  std::string master_pattern() const { return "[C]ontrolMaster=yes -o ControlPath=" + runtime.string(); }

  const testing::TestSsh& ssh_;
  testing::TempDir dir;
  fs::path config, runtime;
  std::string request;
};

// Script lines that wait (a minute at most) until the tool has written
// COUNT replies, so that it is ended after its work however slow the machine.
std::string wait_for_replies(int count) {
  return "for i in $(seq 600); do [ \"$(wc -l <out)\" -ge " + std::to_string(count) +
         " ] && break; sleep 0.1; done\n";
}

// The headless tool ends its masters at end of input and on SIGTERM: every
// ssh process it had (found by the private runtime folder in their
// arguments, just before the end) is gone afterwards.
TEST(SharedSsh, HeadlessToolLeavesNoSshBehind) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  for (std::string ending : {"exec 3>&-", "kill -TERM $tool"}) {
    HeadlessOnSsh run(ssh, server, "vt-exit");
    const testing::TempDir& dir = run.dir;
    std::string script =
        run.start_script() +
        "echo " + shell_quote(run.request) + " >&3\n" + wait_for_replies(1) +
        // Requests go on until a master is seen: one that could not log in
        // on a loaded machine is started again after a plain login.
        "n=1; while [ $n -lt 8 ]; do\n"
        "  n=$((n + 1)); echo " + shell_quote(run.request) + " >&3\n" +
        "  for i in $(seq 600); do [ \"$(wc -l <out)\" -ge $n ] && break; sleep 0.1; done\n"
        "  for i in $(seq 50); do pgrep -f -- " + shell_quote(run.master_pattern()) + " >pids && break 2; sleep 0.1; done\n"
        "done\n" +
        ending + "\n"
        "wait $tool\n";
    auto result = testing::run_command(script);
    std::ifstream in(dir.path() / "pids");
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    EXPECT_FALSE(pids.empty()) << ending << ": no master was seen; " << result.output;
    for (int pid : pids) EXPECT_TRUE(testing::process_gone_soon(pid)) << ending << ": ssh " << pid << " left";
    std::ifstream out(dir.path() / "out");
    std::string replies((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(replies, "Connected")) << ending << ": " << replies;
  }
}

// The sockets in the pool's control folder.
std::vector<fs::path> sockets_in(const std::optional<fs::path>& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!folder) return found;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    if (entry.is_socket()) found.push_back(entry.path());
  }
  return found;
}

// A control socket, or its whole folder, removed under a live master (a
// cleaner of temporary files, a runtime folder emptied at log-out): the
// script still runs, and the next ones share a new master.
TEST(SharedSsh, ControlSocketRemovedUnderALiveMaster) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  for (bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "folder removed" : "socket removed");
    Pool pool;
    ASSERT_TRUE(pool.warm(server));
    auto masters = pool.connections->master_pids();
    ASSERT_EQ(masters.size(), 1u);
    auto folder = pool.connections->control_folder();
    auto sockets = sockets_in(folder);
    ASSERT_EQ(sockets.size(), 1u);
    if (whole_folder) {
      fs::remove_all(*folder);
    } else {
      fs::remove(sockets[0]);
    }
    RunResult next = pool.run(server, "printf 'still here'");
    EXPECT_EQ(next.output, "still here");
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_TRUE(testing::process_gone_soon(masters[0])) << "the master without a socket was left running";
    ASSERT_TRUE(pool.warm(server));
    std::string connection = pool.connection_of(server);
    EXPECT_EQ(pool.connection_of(server), connection) << "no new master was shared";
    EXPECT_EQ(sockets_in(pool.connections->control_folder()).size(), 1u);
  }
}

// The connection drops while a script runs on it (here the script ends the
// server's process of its own connection): the reply holds ssh's own words,
// as a plain login gives them, and the next script runs.
TEST(SharedSsh, ConnectionDroppedMidScriptKeepsSshsWords) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Pool pool;
  Server server = testing::test_ssh_server(ssh);
  ASSERT_TRUE(pool.warm(server));
  RunResult dropped = pool.run(server, "kill -9 $PPID; sleep 5");
  EXPECT_EQ(dropped.exit_status, 255);
  EXPECT_EQ(dropped.output, "Connection to 127.0.0.1 closed by remote host.\r\n");
  // A script's own status 255 with no word stays as it is, at once: not
  // held until its time limit. The drop ended the master, so a new one
  // logs in first, outside the measured time.
  ASSERT_TRUE(pool.warm(server));
  auto started = std::chrono::steady_clock::now();
  RunResult own = pool.run(server, "exit 255", 60s);
  EXPECT_EQ(own.exit_status, 255);
  EXPECT_EQ(own.output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "held towards its time limit";
  EXPECT_EQ(pool.run(server, "printf next").output, "next");
}

// A forwarding in the user's ssh configuration (a common way to reach a
// model server) stays the user's: no connection of ours takes its port.
// And the first script does not log in beside the master being made.
TEST(SharedSsh, UsersForwardingsStayTheirsAndTheFirstScriptLogsInOnce) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  // A port that is free now, named in the user's configuration.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The test's ssh, with the forwarding added to its configuration.
  testing::TempDir dir("vantorel-forward");
  fs::path ssh_dir = ssh.wrapper_dir.parent_path();
  std::ifstream base(ssh_dir / "ssh_config");
  std::string config((std::istreambuf_iterator<char>(base)), std::istreambuf_iterator<char>());
  {
    std::ofstream(dir.path() / "ssh_config") << "LocalForward " << port << " 127.0.0.1:" << port << "\n" << config;
    std::ofstream(dir.path() / "ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F " << shell_quote((dir.path() / "ssh_config").string())
                                      << " -o " << shell_quote("UserKnownHostsFile=" + (ssh_dir / "known_hosts").string())
                                      << " \"$@\"\n";
  }
  fs::permissions(dir.path() / "ssh", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));

  SshConnections::Options options;
  options.login_wait = 20s;
  Pool pool(options);
  Server server = testing::test_ssh_server(ssh);
  std::string first = pool.connection_of(server);
  EXPECT_EQ(pool.connection_of(server), first) << "the first script logged in on its own";
  ASSERT_EQ(pool.connections->master_pids().size(), 1u);

  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int taken = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(socket);
  EXPECT_EQ(taken, 0) << "port " << port << " is held by our connection";
}

// The headless tool killed with SIGKILL (no clean-up of its own can run):
// its masters end within seconds, and the control folder goes with them.
TEST(SharedSsh, KilledHeadlessToolLeavesNoMasterBehind) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server server = testing::test_ssh_server(ssh);
  HeadlessOnSsh run(ssh, server, "vt-kill");
  const testing::TempDir& dir = run.dir;
  const fs::path& runtime = run.runtime;
  std::string script =
      run.start_script() +
      // Requests go on until a master is seen: one that could not log in
      // on a loaded machine is started again after a plain login.
      "n=0; while [ $n -lt 8 ]; do\n"
      "  n=$((n + 1)); echo " + shell_quote(run.request) + " >&3\n"
      "  for i in $(seq 1200); do [ \"$(grep -c Connected out)\" -ge $n ] && break; sleep 0.05; done\n"
      "  for i in $(seq 100); do ls " + shell_quote(runtime.string()) + "/vantorel-ssh-* | grep -q . && pgrep -f -- " +
      shell_quote(run.master_pattern()) + " >pids && break 2; sleep 0.05; done\n"
      "done\n"
      "kill -KILL $tool\n"
      "wait $tool\n";
  auto result = testing::run_command(script);
  std::ifstream in(dir.path() / "pids");
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  ASSERT_FALSE(pids.empty()) << "no master was seen in " << runtime << "; " << result.output;
  for (int pid : pids) EXPECT_TRUE(testing::process_gone_soon(pid, 10000ms)) << "ssh " << pid << " left";
  bool folder_left = true;
  for (int i = 0; i < 200 && folder_left; ++i) {
    folder_left = !fs::is_empty(runtime);
    if (folder_left) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(folder_left) << "the control folder was left in " << runtime;
}

}  // namespace
}  // namespace vantorel
