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
// Forwards: a master also carries the forwards added to it (add_forward),
// which live in the master process and die with it. A destination with
// forwards keeps its master past `idle`; when that master ends (a drop, a
// killed process, a stale socket) a new one is started by the next script
// or, within about a second, by the pool's own thread, and every forward is
// added to it again on the same port or socket path, so a drop heals by
// itself within seconds. Until then the forwards read as not open.
//
// Lifecycle: masters close after `idle` without sessions or forwards, and
// all of them (with the control folder and their forwards) at close() or
// destruction. However this process ends (a crash, SIGKILL), every master
// ends within seconds, so nothing of ours is left listening, and the
// masters remove their forwards' socket files and the control folder.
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
#include "exec/ssh_forward.h"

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

  /// Adds a forward to the master of `call`'s destination (starting the
  /// master and waiting for its login when there is none, up to
  /// `deadline`). A TCP forward listens on 127.0.0.1 only; a socket forward
  /// on a fresh path in the control folder, mode 0600. Returns the
  /// forward, open, or ssh's own words (or the master's, when it could not
  /// log in) when it could not be made: a TCP port in use is ssh's
  /// "forwarding request failed", so callers that owe the user a plainer
  /// sentence check local_port_free first.
  /// Callers on the Windows profile, which shares no connections, make
  /// none.
  boost::asio::awaitable<ForwardResult> add_forward(SshCall call, ForwardSpec spec,
                                                    std::chrono::steady_clock::time_point deadline);

  /// Ends the forward `id`: its listener closes, its socket file is
  /// removed, and a drop no longer brings it back. False when no such
  /// forward is held.
  boost::asio::awaitable<bool> cancel_forward(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

  /// The forward `id` as it is now, if it is held.
  std::optional<ForwardInfo> forward(std::uint64_t id);
  /// Every forward held, in the order they were added.
  std::vector<ForwardInfo> forwards();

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
  struct Forward;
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
  /// Under the lock: what the pool's thread must do for a destination with
  /// forwards (start its master, or re-add the forwards a new master lacks).
  void keep_forwards(const std::string& key, Destination& destination, std::vector<std::uint64_t>& stale);
  /// Without the lock: adds the forward `id` again to its destination's
  /// current master, when both still exist.
  void restore_forward(std::uint64_t id);
  static ForwardInfo info_of(std::uint64_t id, const Destination& destination, const Forward& forward);
  Destination* destination_of_forward(std::uint64_t id, Forward** forward);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;
  /// A master that carries forwards has logged in: the pool's thread adds
  /// them without waiting for its next round.
  bool forwards_due_ = false;
  bool folder_failed_ = false;
  std::optional<std::filesystem::path> folder_;
  std::uint64_t next_generation_ = 1;
  std::uint64_t next_lease_ = 1;
  std::uint64_t next_forward_ = 1;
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

/// The Unix socket name of forward `id` to the destination `key`: the
/// control sockets' hash, so a master's watcher can find it by its own name.
std::string forward_socket_name(const std::string& key, std::uint64_t id);

}  // namespace vantorel
