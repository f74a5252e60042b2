// Test services of a test's own, for tests that stop a service mid-run: the
// shared sshd and Docker engine that scripts/test.sh starts serve every
// suite at once and must never be stopped. A PrivateService runs the same
// start script (tests/support/sshd.sh or dockerd.sh) into a temporary
// directory of its own and stops it with that script when destroyed.
//
// Also here: the process-tree helpers such tests use to prove that no
// process of a run outlives it.
//
// Thread rules: use from the test's own thread only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_services.h"

namespace vantorel::testing {

/// One sshd or Docker engine started by its test script into a private
/// directory, stopped (by the script) on destruction.
class PrivateService {
 public:
  enum class Kind { Ssh, Docker };

  /// Prepares the directory; nothing runs until start().
  explicit PrivateService(Kind kind);
  ~PrivateService();
  PrivateService(const PrivateService&) = delete;
  PrivateService& operator=(const PrivateService&) = delete;

  /// Starts (or starts again, in the same directory) the service and reads
  /// its exported variables. `variables` ("NAME=value ...", shell-quoted)
  /// go into the start script's environment. Returns the script's output
  /// when it fails.
  std::optional<std::string> start(const std::string& variables = "");
  /// Kills the service with everything it serves and starts it again on the
  /// same address (sshd only). Returns the script's output when it fails.
  std::optional<std::string> restart();
  /// Stops it through the script; harmless when it is not running.
  void stop();

  /// A variable of the env file read at the last start ("" when absent).
  std::string var(const std::string& name) const;
  /// The main daemon's pid (sshd's listener, or dockerd), 0 when unknown.
  int daemon_pid() const;
  const std::filesystem::path& dir() const { return dir_; }

  /// The test sshd's details, for test_ssh_server() (Kind::Ssh only).
  TestSsh ssh() const;

 private:
  Kind kind_;
  TempDir root_{"vantorel-private-service"};
  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
};

/// Output (both streams) and exit status of `bash -c command`.
struct CommandResult {
  std::string output;
  int status = -1;
};
CommandResult run_command(const std::string& command);

/// Every live (not zombie) descendant of `pid`, children first.
std::vector<int> live_descendants(int pid);

/// Whether `pid` is a shared SSH master: those belong to their connection
/// pool, not to any run, and end only with the pool (or when idle).
bool is_ssh_master(int pid);

/// `pids` without the shared SSH masters among them.
std::vector<int> without_ssh_masters(std::vector<int> pids);

/// Kills `pid` and all its descendants with SIGKILL, by pid.
void kill_tree(int pid);

}  // namespace vantorel::testing
