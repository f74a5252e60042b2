// What a remote action costs once its server's connection is shared.
//
// Against the test sshd (tests/support/sshd.sh; source its ssh.env first),
// prints the median of 20 sequential `test_connection` calls after the
// first, beside the same script run by a fresh `ssh` login and by a bare
// session on an OpenSSH master started by hand (the least a shared
// connection can cost). Usage: vantorel_bench_ssh
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/commands.h"
#include "state/app_state.h"

// bench() builds one remote server from four environment variables and times three ways of running
// the same small script on it. median_ms does the timing for all three: the first route calls
// test_connection through AppState and a thread pool, while the other two start ssh processes
// through run_and_wait. Both ssh routes take their program, options and destination from ssh_call,
// so they differ only in the extra options. The exit code is 2 without the environment, 1 when the
// folder or a measurement fails, and 0 otherwise.
extern char** environ;

namespace vantorel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr const char* kScript = "printf 'CONNECTION_OK'";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Starts `args` with every stream on /dev/null; returns the pid.
pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // On failure posix_spawnp returns an error number and may leave pid undefined, so it is set back
  // to -1 for the callers to test.
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run_and_wait(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  int status = 0;
  // The pid test comes first because waitpid(-1) would wait for any child, including the ssh
  // master.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Median milliseconds of kRuns calls of `once`, after one unmeasured call.
double median_ms(const std::function<bool()>& once) {
  // The unmeasured call lets a shared connection be opened outside the timing. A failure returns
  // -1, which no real duration can equal.
  if (!once()) return -1;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count there is no middle element, so the two around it are averaged: for 20 runs,
  // indexes 9 and 10 of the sorted times.
  return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

int bench() {
  std::string port = env_or_empty("VANTOREL_TEST_SSH_PORT"), user = env_or_empty("VANTOREL_TEST_SSH_USER"),
              key = env_or_empty("VANTOREL_TEST_SSH_KEY"), wrapper = env_or_empty("VANTOREL_TEST_SSH_WRAPPER_DIR");
  if (port.empty() || user.empty() || key.empty() || wrapper.empty()) {
    std::fprintf(stderr, "vantorel_bench_ssh: source the test sshd's ssh.env first\n");
    return 2;
  }
  ::setenv("PATH", (wrapper + ":" + env_or_empty("PATH")).c_str(), 1);
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folder_template[] = "/tmp/vantorel-bench-ssh-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  std::filesystem::path folder = folder_template;

  Server server;
  server.id = Uuid::random_v4();
  server.name = "bench";
  server.kind = ServerKind::Remote;
  server.hostname = "127.0.0.1";
  server.port = static_cast<std::uint16_t>(std::stoi(port));
  server.username = user;
  server.ssh_key_path = key;
  Settings settings;
  settings.servers = {server};
  settings.selected_server_id = server.id;
  AppState state(folder, settings, RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)));
  asio::thread_pool pool(4);
  double shared = median_ms([&] {
    Call call;
    // Each run fills a new Call, because the previous one was moved into its coroutine.
    call.server = server;
    Outcome outcome = asio::co_spawn(pool, test_connection(state, std::move(call)), asio::use_future).get();
    return outcome.ok() && outcome.value()["ok"] == true;
  });
  state.ssh_connections().close();

  SshCall call = ssh_call(server, state.runner);
  // Options must stand before the destination, since ssh takes the words after it as the remote
  // command. With extra {"-N"} and an empty tail the result is program, options, -N, --,
  // destination.
  auto with = [&](std::vector<std::string> extra, std::vector<std::string> tail) {
    std::vector<std::string> args{call.program};
    args.insert(args.end(), call.options.begin(), call.options.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.push_back(call.destination);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  double fresh = median_ms([&] { return run_and_wait(with({}, {kScript})) == 0; });

  std::string socket = (folder / "master").string();
  // With -N the master runs no remote command and stays up until it is signalled, so it is spawned
  // without waiting.
  pid_t master = spawn(with({"-o", "ControlMaster=yes", "-o", "ControlPath=" + socket, "-N"}, {}));
  struct stat info;
  // The socket appears only after the master has logged in. The wait polls every 10 ms, up to 1000
  // times, so it lasts about 10 seconds at most.
  for (int i = 0; i < 1000 && ::stat(socket.c_str(), &info) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ControlMaster=no lets each session use the existing socket without trying to become a master
  // itself.
  double bare = median_ms(
      [&] { return run_and_wait(with({"-o", "ControlMaster=no", "-o", "ControlPath=" + socket}, {kScript})) == 0; });
  // The guard matters because kill(-1) would signal every process this user may signal.
  if (master > 0) {
    ::kill(master, SIGTERM);
    ::waitpid(master, nullptr, 0);
  }
  pool.join();
  std::filesystem::remove_all(folder);

  std::printf("median of %d sequential runs after the first (ms)\n", kRuns);
  std::printf("test_connection on a shared connection  %8.2f\n", shared);
  std::printf("bare multiplexed ssh session            %8.2f\n", bare);
  std::printf("fresh ssh login                         %8.2f\n", fresh);
  std::printf("shared vs bare multiplexed %.2f %.2f\n", shared, bare);
  std::printf("fresh login vs shared %.2f %.2f\n", fresh, shared);
  // Medians of 12 ms shared, 10 ms bare and 150 ms fresh print 1.20x and 12.5x. After a failed
  // measurement its -1 enters these ratios, so only the exit code below tells whether they count.
  std::printf("ratio to bare multiplexed: %.2fx (goal <= 1.3x); fresh login is %.1fx slower (goal >= 10x)\n",
              shared / bare, fresh / shared);
  return shared > 0 && bare > 0 && fresh > 0 ? 0 : 1;
}

}  // namespace
}  // namespace vantorel

int main() { return vantorel::bench(); }
