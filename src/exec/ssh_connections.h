// Shared SSH connections: scripts for one destination run as sessions on one
// authenticated OpenSSH connection (its connection multiplexing), so only the
// first script to a server pays the login.
//
// One master process per destination (program, options and user@host
// together, so the port, the user and the key are all part of it), started
// by us as a supervised child in a process group of its own: no run's
// clean-up can kill it, and nothing is left running when the pool closes.
// The first script to a destination runs as a plain ssh login while the
// master authenticates beside it; later ones run as sessions. Whenever no
// session can be used (master still starting or unable to connect, control
// folder unavailable, pool closed) the script runs as the plain login, so
// ssh's own error texts reach the user exactly as without sharing.
//
// Faults: a session that the master could not open (stale or dead master)
// costs one attempt, then the script runs on a fresh connection within the
// same deadline; a session the server refused (its per-connection session
// cap) waits briefly and tries again before connecting on its own. A
// time-out kills only the session client; the master stays usable.
//
// Lifecycle: masters close after `idle` without sessions, and all of them
// (with the control folder) at close() or destruction.
//
// Thread rules: every call may come from any thread at once; the state is
// behind one mutex and an own thread closes idle masters. Runs are awaited
// on the caller's executor; the pool keeps no reference to it. A run
// abandoned half-way (its coroutine destroyed) gives its session back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exec/child_process.h"
#include "exec/script_runner.h"

namespace vantorel {

class SshConnections {
 public:
  struct Options {
    /// Where the private control folder is made; empty: $XDG_RUNTIME_DIR,
    /// else the system's temporary folder.
    std::filesystem::path runtime_dir;
    /// A master without sessions for this long is closed.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    /// Sessions opened at once on one connection (sshd's default cap).
    int sessions_per_connection = 10;
  };

  SshConnections();
  explicit SshConnections(Options options);
  /// Closes every master (see close()).
  ~SshConnections();
  SshConnections(const SshConnections&) = delete;
  SshConnections& operator=(const SshConnections&) = delete;

  /// Runs `script` through `call` on a shared connection when one can be
  /// used, else as the plain login; never throws. The result is what the
  /// plain login would have given: same output, status and error texts.
  boost::asio::awaitable<CommandRun> run(SshCall call, std::string script,
                                         std::chrono::steady_clock::time_point deadline);

  /// Ends every master and removes the control folder; later runs use plain
  /// logins. Idempotent; never waits for a process (killed masters are
  /// collected in the background).
  void close();

  /// The private control folder, once a master needed it (for tests).
  std::optional<std::filesystem::path> control_folder() const;
  /// Process ids of the live masters (for tests and diagnostics).
  std::vector<int> master_pids() const;

 private:
  struct Master;
  struct Destination;
  struct Lease {
    std::string key;
    std::uint64_t generation = 0;
    std::string control_path;
  };
  enum class Verdict { Done, Refused, MasterFailed };

  boost::asio::awaitable<std::optional<Lease>> acquire(const std::string& key, const SshCall& call,
                                                       std::chrono::steady_clock::time_point deadline);
  std::optional<Lease> try_lease(const std::string& key, const SshCall& call, bool& wait);
  void release(const Lease& lease, Verdict verdict);
  void note_plain_result(const std::string& key, const CommandRun& run);
  void refresh(Destination& destination);
  void start_master(const std::string& key, Destination& destination, const SshCall& call);
  void end_master(Destination& destination);
  std::optional<std::filesystem::path> ensure_folder();
  void close_idle_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;
  bool folder_failed_ = false;
  std::optional<std::filesystem::path> folder_;
  std::uint64_t next_generation_ = 1;
  std::map<std::string, std::unique_ptr<Destination>> destinations_;
  std::thread idle_closer_;
};

/// Why a session attempt failed, from its exit status and error text.
/// Refused: the server would not open another session on the connection.
/// MasterFailed: the master could not start the session (nothing ran).
enum class SessionFault { None, Refused, MasterFailed };
SessionFault classify_session(const CommandRun& run);

/// Removes the lines a session client prints before it falls back to a
/// connection of its own (a dead master's socket), which a plain login
/// would not print.
std::string strip_fallback_notice(std::string err, const std::string& control_path);

/// The socket name for a destination key: a hash, so paths stay short.
std::string control_socket_name(const std::string& key, std::uint64_t generation);

}  // namespace vantorel
