// The launcher: the one place where the product starts programs. Two forms:
// run_command, a bounded run whose outputs are captured, and ChildProcess, a
// long-lived process (the local model server) that is polled and stopped.
// The interface names no OS type; each OS has its own implementation file
// (child_process_posix.cc, child_process_win32.cc), chosen by the build.
//
// Every child gets standard input on the null device (or a lifeline, see
// spawn_with_lifeline), inherits no handle of ours beyond its three streams,
// and runs with its whole tree grouped, so a time-out, a stop or an
// abandoned run ends every process it started.
//
// Thread rules: run_command may be awaited on any executor, any number at
// once; runs share nothing. A ChildProcess is used by one task at a time.
// No call blocks a thread waiting for a process: a killed child that has
// not ended yet is handed to a background reaper.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantorel {

/// A program and its arguments (argv[1..]).
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

/// How a reaped child ended.
struct ExitInfo {
  bool signaled = false;
  int code = 0;    ///< exit code when !signaled
  int signal = 0;  ///< terminating signal when signaled (never on Windows)

  /// Exit code, or 128 + signal number for a child killed by a signal (the
  /// shells' convention), so callers always get one integer.
  std::int32_t status() const { return signaled ? 128 + signal : code; }
  /// "exit code 3" or "signal 9 (SIGKILL)".
  std::string describe() const;
};

/// How one bounded run ended, with whatever it printed.
struct CommandRun {
  enum class Ending {
    Exited,       ///< the process ended; `exit` says how
    StartFailed,  ///< it never started; `error` is the system's text
    TimedOut,     ///< the limit passed; the tree was killed
    Failed,       ///< reading its output failed or the run was cancelled; `error` says why
  };
  Ending ending = Ending::Failed;
  std::string out;  ///< raw bytes of standard output (complete only when Exited)
  std::string err;  ///< raw bytes of standard error (complete only when Exited)
  ExitInfo exit;
  std::string error;
};

/// Runs `command` until it ends and both outputs reach their end, or until
/// `limit` passes. On a time-out, cancellation or abandonment the whole
/// tree is killed and the result (if any) comes back at once, without
/// waiting for the process to die or for its outputs to close. A run that
/// ends also ends its tree: background jobs it leaves behind do not survive
/// it. Never throws.
boost::asio::awaitable<CommandRun> run_command(CommandLine command, std::chrono::milliseconds limit);

/// A long-lived child process with its outputs on the null device.
/// Destroying one that is still running kills its whole tree.
class ChildProcess {
 public:
  /// Starts `command`. Returns the system's error text when it cannot start.
  static std::variant<ChildProcess, std::string> spawn(const CommandLine& command);

  /// As spawn(), but standard input is a pipe whose only writing end this
  /// object holds: the child reads end of file once we are gone, however
  /// this process ends (SIGKILL included), and can end itself then. On
  /// Windows the child's job already ends with us; its input is the null
  /// device there.
  static std::variant<ChildProcess, std::string> spawn_with_lifeline(const CommandLine& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  /// The system's id of the process (a pid on POSIX, a process id on Windows).
  std::int64_t id() const;

  /// Non-blocking: when the process has ended, ends what is left of its
  /// tree, collects its status and returns how it ended; nothing while it
  /// runs or when the system cannot tell. Once it returned an ExitInfo it
  /// returns the same one again.
  std::optional<ExitInfo> poll();

  /// Kills the whole tree and waits, without blocking a thread, up to
  /// `grace` for the process to end. Returns how it ended, or nothing when
  /// it did not end within `grace` (it is then reaped in the background).
  boost::asio::awaitable<std::optional<ExitInfo>> stop(std::chrono::milliseconds grace);

  /// The per-OS state of the process.
  struct Handle;

 private:
  explicit ChildProcess(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace vantorel
