// run_script: every action on a server is one shell script run through here.
//
// One run is one new process: `sh -lc SCRIPT` for "This Computer" (inside
// WSL 2 on Windows), or the OpenSSH client with the script as its remote
// command; on Linux and macOS, given shared connections, that client runs
// as a session on its server's shared connection (see ssh_connections.h). The run is bounded by a time limit; both output streams are read
// to their end while waiting. run_script never fails: start failures, time
// outs and I/O errors come back as exit status -1 with a sentence.
//
// Thread rules: any number of runs may be in flight on any executor; runs
// share nothing and take no lock. The server and the environment are
// copied into the run, so callers may drop theirs at once. Destroying the
// awaiting coroutine (or cancelling it) abandons the run, which kills the
// child's whole tree (collected in the background, never by a worker), so
// no process outlives its run. A run that finishes also ends its tree:
// background jobs a script leaves behind do not survive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exec/child_process.h"
#include "platform/host_profile.h"
#include "settings/settings.h"

namespace vantorel {

class SshConnections;

/// Output text and exit status of one script run.
struct RunResult {
  std::string output;
  /// The process's exit code; 128 + N when signal N killed it (the shells'
  /// own convention, so a local script and its `sh` report the same
  /// number); -1 when the runner wrote `output` itself (start failure,
  /// time-out, I/O error).
  std::int32_t exit_status = -1;
};

/// What stands in for processes where a test scripts a server's answers,
/// as a build graph is tested with a runner that only pretends to run
/// commands: handlers are driven through their wording and branching in
/// milliseconds, with no shell, ssh or engine. The product never sets one.
///
/// Thread rules: runs may be in flight on several executors at once, so an
/// implementation guards what it records.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  /// What the run of `script` on `server` within `limit` gives.
  virtual boost::asio::awaitable<RunResult> run(const Server& server, const std::string& script,
                                                std::chrono::seconds limit) = 0;
};

/// The host facts a run is built from. Tests fill it to build the
/// Windows and macOS forms on any host.
struct RunnerEnvironment {
  HostProfile profile = HostProfile::build_host();
  /// The SystemRoot variable (Windows builds locate ssh.exe with it).
  std::optional<std::string> system_root;
  /// The user's home folder, for "~" in key paths.
  std::optional<std::filesystem::path> home;
  /// Whether something exists at a path; the Windows ssh.exe lookup uses it.
  std::function<bool(const std::string&)> path_exists;
  /// Shared SSH connections for remote runs on Linux and macOS; none: every
  /// remote run is a login of its own. Copies of the environment share it.
  std::shared_ptr<SshConnections> connections;
  /// When set, every run_script of this environment goes to it instead of
  /// a process (tests only).
  std::shared_ptr<ScriptRunner> script_runner;

  /// The environment of this process on this host.
  static RunnerEnvironment for_this_host(const HostProfile& profile);
};

/// An ssh invocation without its remote command: options end before "--",
/// then the destination (user@host) and the script follow.
struct SshCall {
  std::string program;
  std::vector<std::string> options;
  std::string destination;
};

/// Replaces a leading "~" (alone, or before "/" or "\") with the home
/// folder, after trimming; anything else is returned trimmed.
std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home);

/// The ssh program, options and destination for `server` (remote only).
SshCall ssh_call(const Server& server, const RunnerEnvironment& env);

/// The process for one run of `script` on `server`: pure, no I/O except
/// env.path_exists.
CommandLine build_command_line(const Server& server, const std::string& script,
                               const RunnerEnvironment& env);

/// Runs `script` on `server` with a time limit. Never throws: a process that
/// cannot start gives "Unable to start local command: …" / "Unable to start
/// SSH: …", an overrun "Local command timed out" / "SSH command timed out",
/// both with exit status -1.
boost::asio::awaitable<RunResult> run_script(RunnerEnvironment env, Server server,
                                             std::string script, std::chrono::seconds limit);

/// Composes a run's output: stdout, then stderr when it is not blank
/// (separated by one line feed when stdout does not end with one), both
/// decoded as UTF-8 with U+FFFD for invalid bytes.
std::string compose_output(std::string_view out, std::string_view err);

}  // namespace vantorel
