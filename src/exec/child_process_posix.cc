// POSIX launcher. posix_spawn (vfork-like, safe from a multi-threaded pool)
// instead of fork, pipes created close-on-exec so no child inherits another
// run's pipe, every descriptor above 2 closed in the child, and a new
// process group so a time-out can kill the whole tree a script started.
//
// Exits are seen through a pidfd (or, on kernels without one, by polling
// waitid); nothing here touches SIGCHLD, and the process must never set it
// to SIG_IGN, which would discard exit statuses. The group is killed while
// the leader is still unreaped, so its pid (the group id) cannot have been
// reused by a stranger.
#include "exec/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace vantorel {

namespace asio = boost::asio;

namespace {

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGBUS: return "SIGBUS";
    default: return {};
  }
}

// Collects `pid` if it has ended; false while it runs. A pid that is no
// longer our child (ECHILD) counts as collected.
bool collect_if_ended(pid_t pid, ExitInfo* info) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (!info) return true;
  *info = ExitInfo{};
  if (got == pid && WIFSIGNALED(status)) {
    info->signaled = true;
    info->signal = WTERMSIG(status);
  } else if (got == pid && WIFEXITED(status)) {
    info->code = WEXITSTATUS(status);
  } else {
    info->code = -1;
  }
  return true;
}

// Collects killed children that have not died yet, so no worker thread
// waits for a process stuck in the kernel. One thread of its own sleeps in
// the reactor and wakes only when a pidfd turns readable (or, without
// pidfds, on a short poll). It lives until the process exits.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: children may still be handed over during exit.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // Takes over `pid` (already killed) and its pidfd (may be -1).
  void adopt(pid_t pid, int pidfd) {
    asio::post(context_, [this, pid, pidfd] { watch(pid, pidfd); });
  }

 private:
  Reaper() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) { thread_.detach(); }

  void watch(pid_t pid, int pidfd) {
    if (collect_if_ended(pid, nullptr)) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    if (pidfd >= 0) {
      auto descriptor = std::make_shared<asio::posix::stream_descriptor>(context_, pidfd);
      descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                             [this, pid, descriptor](boost::system::error_code ec) {
                               if (!ec && collect_if_ended(pid, nullptr)) return;
                               poll_later(pid);
                             });
      return;
    }
    poll_later(pid);
  }

  void poll_later(pid_t pid) {
    auto timer = std::make_shared<asio::steady_timer>(context_, std::chrono::milliseconds(20));
    timer->async_wait([this, pid, timer](boost::system::error_code) {
      if (!collect_if_ended(pid, nullptr)) poll_later(pid);
    });
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

/// A spawned, not yet collected process: its pid (also its group id) and
/// its pidfd. Destroying it kills the group and hands the pid to the reaper.
struct ChildProcess::Handle {
  pid_t pid = -1;
  int pidfd = -1;
  bool done = false;  ///< collected, or handed to the reaper
  std::optional<ExitInfo> exit;
  /// The writing end of the child's lifeline (its standard input), or -1.
  int lifeline = -1;

  Handle(pid_t p, int fd) : pid(p), pidfd(fd) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Killed first: a child that sees its lifeline end must not mistake our
    // own stop for our death.
    abandon();
    if (pidfd >= 0) ::close(pidfd);
    if (lifeline >= 0) ::close(lifeline);
  }

  void kill_group() {
    if (!done && pid > 0) ::kill(-pid, SIGKILL);
  }

  // Whether the leader has ended (without collecting it); nullopt when the
  // system cannot tell.
  std::optional<bool> has_exited() {
    if (done) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    return info.si_pid == pid;
  }

  // When the leader has ended: kills what is left of its group, then
  // collects it (which cannot block: it has already ended).
  std::optional<ExitInfo> collect() {
    if (done) return exit;
    if (has_exited() != true) return std::nullopt;
    kill_group();
    ExitInfo info;
    if (!collect_if_ended(pid, &info)) return std::nullopt;
    done = true;
    exit = info;
    return exit;
  }

  // Kills the group and leaves the leader to the reaper.
  void abandon() {
    if (done) return;
    kill_group();
    done = true;
    Reaper::instance().adopt(pid, std::exchange(pidfd, -1));
  }

  // Completes when the leader has ended (it is not collected). Throws
  // operation_aborted when the wait is cancelled.
  asio::awaitable<void> wait_exited() {
    if (done) co_return;
    auto executor = co_await asio::this_coro::executor;
    if (pidfd >= 0) {
      // A duplicate, so a wait abandoned half-way closes only its own copy.
      int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        asio::posix::stream_descriptor descriptor(executor, copy);
        boost::system::error_code ec;
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return;
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      }
    }
    asio::steady_timer timer(executor);
    while (true) {
      auto exited = has_exited();
      if (!exited || *exited) co_return;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
};

namespace {

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  Fd out, err, lifeline;
};

// Starts `command` with stdin on /dev/null and stdout/stderr on fresh
// pipes (or on /dev/null). Returns the system's error text on failure.
std::variant<std::unique_ptr<Spawned>, std::string> spawn_process(const CommandLine& command, bool pipes,
                                                                   bool lifeline = false) {
  Fd out_read, out_write, err_read, err_write, life_read, life_write;
  if (lifeline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    life_read.fd = fds[0];
    life_write.fd = fds[1];
  }
  if (pipes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    out_read.fd = fds[0];
    out_write.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    err_read.fd = fds[0];
    err_write.fd = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (lifeline) {
    posix_spawn_file_actions_adddup2(&actions, life_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));

  auto spawned = std::make_unique<Spawned>();
  spawned->pid = pid;
  spawned->pidfd = open_pidfd(pid);
  spawned->out.fd = out_read.release();
  spawned->err.fd = err_read.release();
  spawned->lifeline.fd = life_write.release();
  return spawned;
}

// Reads a pipe to its end. End of file is success; any other error is
// returned (a cancelled read included).
asio::awaitable<boost::system::error_code> drain(asio::posix::stream_descriptor& pipe, std::string& into) {
  char buffer[65536];
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    into.append(buffer, n);
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

// The exit wait as a value: asio 1.81's && cannot combine a tuple with void.
asio::awaitable<boost::system::error_code> exited(ChildProcess::Handle& child) {
  co_await child.wait_exited();
  co_return boost::system::error_code{};
}

CommandRun failed(CommandRun run, std::string error) {
  run.ending = CommandRun::Ending::Failed;
  run.error = std::move(error);
  return run;
}

}  // namespace

std::string ExitInfo::describe() const {
  if (!signaled) return "exit code " + std::to_string(code);
  std::string name = signal_name(signal);
  return "signal " + std::to_string(signal) + (name.empty() ? "" : " (" + name + ")");
}

asio::awaitable<CommandRun> run_command(CommandLine command, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  CommandRun run;
  auto spawned = spawn_process(command, true);
  if (auto* error = std::get_if<std::string>(&spawned)) {
    run.ending = CommandRun::Ending::StartFailed;
    run.error = *error;
    co_return run;
  }
  auto& started = *std::get<std::unique_ptr<Spawned>>(spawned);
  // From here on the handle kills and hands over the tree on every early
  // return, and when this coroutine is destroyed while suspended.
  ChildProcess::Handle child(started.pid, started.pidfd);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, started.out.release());
  asio::posix::stream_descriptor err(executor, started.err.release());
  // Far beyond any caller's limit, and short of the clock's overflow.
  constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);
  asio::steady_timer timer(executor, std::min(limit, kLongestLimit));
  try {
    auto finished =
        co_await ((drain(out, run.out) && drain(err, run.err) && exited(child)) || timer.async_wait(asio::use_awaitable));
    if (finished.index() == 1) {
      // Reply at once: a killed client may not be the last writer of its
      // pipes, so waiting for their end could wait for the remote command.
      child.abandon();
      run.ending = CommandRun::Ending::TimedOut;
      co_return run;
    }
    auto [out_error, err_error, exit_error] = std::get<0>(finished);
    (void)exit_error;
    if (out_error || err_error) {
      child.abandon();
      co_return failed(std::move(run), (out_error ? out_error : err_error).message());
    }
  } catch (const boost::system::system_error& e) {
    child.abandon();
    co_return failed(std::move(run), e.code().message());
  } catch (const std::exception& e) {
    // Out of memory for a huge output, say: still a result, never a throw.
    child.abandon();
    co_return failed(std::move(run), e.what());
  }
  auto exit = child.collect();
  // Under load the pidfd can report the exit a moment before the kernel
  // lets the parent collect it: look again for a short while first.
  for (int attempt = 0; !exit && attempt < 250; ++attempt) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(2));
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    exit = child.collect();
  }
  if (!exit) co_return failed(std::move(run), "cannot collect the exit status of " + command.program);
  run.ending = CommandRun::Ending::Exited;
  run.exit = *exit;
  co_return run;
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::variant<ChildProcess, std::string> ChildProcess::spawn(const CommandLine& command) {
  auto spawned = spawn_process(command, false);
  if (auto* error = std::get_if<std::string>(&spawned)) return *error;
  auto& started = *std::get<std::unique_ptr<Spawned>>(spawned);
  return ChildProcess(std::make_unique<Handle>(started.pid, started.pidfd));
}

std::variant<ChildProcess, std::string> ChildProcess::spawn_with_lifeline(const CommandLine& command) {
  auto spawned = spawn_process(command, false, true);
  if (auto* error = std::get_if<std::string>(&spawned)) return *error;
  auto& started = *std::get<std::unique_ptr<Spawned>>(spawned);
  auto handle = std::make_unique<Handle>(started.pid, started.pidfd);
  handle->lifeline = started.lifeline.release();
  return ChildProcess(std::move(handle));
}

std::int64_t ChildProcess::id() const { return handle_ ? handle_->pid : -1; }

std::optional<ExitInfo> ChildProcess::poll() { return handle_ ? handle_->collect() : std::nullopt; }

asio::awaitable<std::optional<ExitInfo>> ChildProcess::stop(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  if (!handle_) co_return std::nullopt;
  if (handle_->done) co_return handle_->exit;
  handle_->kill_group();
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  try {
    auto finished = co_await (exited(*handle_) || timer.async_wait(asio::use_awaitable));
    if (finished.index() == 0) {
      if (auto exit = handle_->collect()) co_return exit;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the reaper takes it below.
  }
  handle_->abandon();
  co_return std::nullopt;
}

}  // namespace vantorel
