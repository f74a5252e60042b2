// POSIX launcher. posix_spawn (vfork-like, safe from a multi-threaded pool)
// instead of fork, pipes created close-on-exec so no child inherits another
// run's pipe, every descriptor above 2 closed in the child, and a new
// process group so a time-out can kill the whole tree a script started.
#include "exec/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

}  // namespace

std::string ExitInfo::describe() const {
  if (!signaled) return "exit code " + std::to_string(code);
  std::string name = signal_name(signal);
  return "signal " + std::to_string(signal) + (name.empty() ? "" : " (" + name + ")");
}

std::variant<ChildProcess, std::string> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                            const CommandLine& command,
                                                            ChildOutput output) {
  Fd out_read, out_write, err_read, err_write;
  if (output == ChildOutput::Pipes) {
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
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::Pipes) {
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

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  int pidfd = open_pidfd(pid);
  if (pidfd >= 0) child.pidfd_.emplace(executor, pidfd);
  if (output == ChildOutput::Pipes) {
    child.out_.emplace(executor, out_read.release());
    child.err_.emplace(executor, err_read.release());
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_(std::move(other.exit_)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.pidfd_.reset();
  other.out_.reset();
  other.err_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    exit_ = std::move(other.exit_);
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pidfd_.reset();
    other.out_.reset();
    other.err_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (!reaped_) reap();
  pidfd_.reset();
  out_.reset();
  err_.reset();
}

asio::awaitable<void> ChildProcess::wait_exited() {
  if (reaped_) co_return;
  if (pidfd_) {
    boost::system::error_code ec;
    co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  // No pidfd on this kernel: poll without reaping.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto exited = has_exited();
    if (!exited || *exited) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::optional<bool> ChildProcess::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  return info.si_pid == pid_;
}

void ChildProcess::kill_group() {
  // The leader is not reaped yet, so its pid (and thus the group id) cannot
  // have been reused by another process.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

ExitInfo ChildProcess::reap() {
  if (reaped_) return exit_.value_or(ExitInfo{});
  kill_group();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  ExitInfo info;
  if (got == pid_ && WIFSIGNALED(status)) {
    info.signaled = true;
    info.signal = WTERMSIG(status);
  } else if (got == pid_ && WIFEXITED(status)) {
    info.code = WEXITSTATUS(status);
  } else {
    info.code = -1;
  }
  exit_ = info;
  return info;
}

}  // namespace vantorel
