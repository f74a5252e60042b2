// A child process of our own launcher: posix_spawn with close-on-exec pipes,
// a pidfd for asynchronous exit waits, and its own process group so the
// whole tree can be killed at once.
//
// Thread rules: one ChildProcess is used by one task at a time. Destroying a
// ChildProcess that has not been reaped kills its process group and reaps
// it (kill-on-release). Nothing here touches SIGCHLD: exits are seen through
// a pidfd (or, on kernels without one, by polling waitid), and the process
// must never set SIGCHLD to SIG_IGN, which would discard exit statuses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "exec/script_runner.h"

namespace vantorel {

/// How the child's output streams are connected.
enum class ChildOutput { Pipes, Null };

/// How a reaped child ended.
struct ExitInfo {
  bool signaled = false;
  int code = 0;    ///< exit code when !signaled
  int signal = 0;  ///< terminating signal when signaled

  /// Exit code, or 128 + signal number for a child killed by a signal (the
  /// shells' convention), so callers always get one integer.
  std::int32_t status() const { return signaled ? 128 + signal : code; }
  /// "exit code 3" or "signal 9 (SIGKILL)".
  std::string describe() const;
};

class ChildProcess {
 public:
  /// Starts `command` with stdin on /dev/null. Returns the system's error
  /// text when the process cannot be started.
  static std::variant<ChildProcess, std::string> spawn(const boost::asio::any_io_executor& executor,
                                                       const CommandLine& command, ChildOutput output);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  /// Read ends of the output pipes (Pipes mode only).
  boost::asio::posix::stream_descriptor& stdout_pipe() { return *out_; }
  boost::asio::posix::stream_descriptor& stderr_pipe() { return *err_; }

  /// Completes when the process has exited (it is not reaped yet).
  boost::asio::awaitable<void> wait_exited();
  /// Non-blocking: whether the process has exited; nullopt when the system
  /// cannot tell.
  std::optional<bool> has_exited();
  /// Kills the whole process group (SIGKILL). Safe to call repeatedly.
  void kill_group();
  /// Kills what is left of the process group (the leader included, when it
  /// is still running) and reaps the leader; returns how it ended. Blocks
  /// only for the moment a killed process takes to die. Until this call the
  /// unreaped leader keeps its pid, so the group id cannot name strangers.
  ExitInfo reap();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<ExitInfo> exit_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> err_;
};

}  // namespace vantorel
