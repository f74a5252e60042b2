// Shared SSH connections: scripts for one destination run as sessions on one
// authenticated OpenSSH connection (its connection multiplexing), so only the
// first script to a server pays the login.
//
// One master process per destination (program, options and user@host
// together, so the port, the user and the key are all part of it), started
// by us as a supervised child in a process group of its own: no run's
// clean-up can kill it, and nothing is left running when the pool closes.
// The first script to a destination starts the master and, like every
// script that comes while it logs in, waits for it (up to `login_wait`)
// rather than logging in on its own, since a server drops concurrent
// unauthenticated connections beyond a few (sshd's MaxStartups). Whenever
// no session can be used (master slow or unable to connect, control folder
// unavailable, pool closed) the script runs as the plain login, so ssh's
// own error texts reach the user exactly as without sharing. Masters and
// sessions set up none of the forwardings the user's ssh configuration
// asks for: those stay the user's own.
//
// Sessions at once: a server caps sessions per connection (sshd's
// MaxSessions, 10 unless configured), and only its refusal tells the cap.
// Until a connection has refused a session, scripts open up to
// `sessions_per_connection` on it; the first refusal fixes that
// connection's limit at the sessions then open, and later scripts wait for
// a free one.
//
// Faults: a session that the master could not open (stale or dead master,
// its socket removed under it) costs one attempt, then the script runs on a
// fresh connection within the same deadline; a refused session waits for a
// free one and tries again (a few times, then it connects on its own). A
// connection that drops under a running script gives ssh's own words about
// it, as a plain login would. A time-out kills only the session client; the
// master stays usable.
//
// Lifecycle: masters close after `idle` without sessions, and all of them
// (with the control folder) at close() or destruction. However this process
// ends (a crash, SIGKILL), every master ends within seconds, and the last
// one removes the control folder.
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
#include <set>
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
    /// Sessions opened at once on one connection until the server has
    /// refused one (then its own cap applies).
    int sessions_per_connection = 64;
    /// How long scripts wait for a master that is still logging in before
    /// each logs in on its own (never beyond a script's own deadline). Far
    /// beyond a normal login: twenty first logins at once on a busy machine
    /// took over 2 s each, and a script that gave up on its master then
    /// logged in beside it, which cost the server a second login for nothing
    /// (the master was about to serve it).
    std::chrono::milliseconds login_wait = std::chrono::seconds(20);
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
  /// The sessions-at-once limit that refusals have shown, per live master
  /// (for tests and diagnostics; none while no refusal came).
  std::vector<std::optional<int>> session_limits() const;
  /// What masters that ended before logging in said, oldest first (for
  /// tests and diagnostics; the scripts meanwhile log in on their own).
  std::vector<std::string> failed_logins() const;

 private:
  struct Master;
  struct Destination;
  struct Lease {
    std::string key;
    std::uint64_t generation = 0;
    std::string control_path;
    /// Sessions already open on the connection when this one was leased.
    int open_before = 0;
    /// Leased before the connection had refused any session.
    bool limit_unknown = false;
    /// Orders the leases of a connection.
    std::uint64_t serial = 0;
  };
  enum class Verdict { Done, Refused, MasterFailed };
  /// Why a script has no session yet: none to wait for, the master still
  /// logging in, or every session the connection may hold in use.
  enum class Wait { None, ForLogin, ForSession };

  boost::asio::awaitable<std::optional<Lease>> acquire(const std::string& key, const SshCall& call,
                                                       std::chrono::steady_clock::time_point deadline);
  std::optional<Lease> try_lease(const std::string& key, const SshCall& call, Wait& wait);
  void release(const Lease& lease, Verdict verdict);
  boost::asio::awaitable<std::string> farewell_of(const Lease& lease, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> ended_master_farewell(const Lease& lease);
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
  std::uint64_t next_lease_ = 1;
  std::map<std::string, std::unique_ptr<Destination>> destinations_;
  std::thread idle_closer_;
};

/// Why a session attempt on the master at `control_path` failed, from its
/// exit status and error text.
/// Refused: the server would not open another session on the connection.
/// MasterFailed: the master could not start the session (nothing ran).
enum class SessionFault { None, Refused, MasterFailed };
SessionFault classify_session(const CommandRun& run, const std::string& control_path = {});

/// Removes the lines a session client prints before it falls back to a
/// connection of its own (a dead master's socket), which a plain login
/// would not print.
std::string strip_fallback_notice(std::string err, const std::string& control_path);

/// The socket name for a destination key: a hash, so paths stay short.
std::string control_socket_name(const std::string& key, std::uint64_t generation);

}  // namespace vantorel
