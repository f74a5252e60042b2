#include "exec/ssh_connections.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/ssh_connection_parts.h"
#include "platform/private_folder.h"
#include "util/text.h"

namespace vantorel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace {

// sun_path holds 104 bytes on macOS (108 on Linux), and a master first binds
// its socket under the final name plus "." and 16 random characters.
constexpr std::size_t kSocketPathLimit = 104 - 17 - 1;

// How often a script waiting for a free session looks again.
constexpr auto kSessionPoll = std::chrono::milliseconds(3);
// Sessions refused under a known cap (a slot the server has not freed yet)
// are tried again this many times before the script connects on its own.
constexpr int kRefusalRetries = 4;

CommandLine plain_line(const SshCall& call, const std::string& script) {
  CommandLine line{call.program, call.options};
  line.args.insert(line.args.end(), {"--", call.destination, script});
  return line;
}

// How long a session that ended with ssh's own failure status and no word
// waits to see whether its master's connection dropped (the master says
// why, the session client does not).
constexpr auto kFarewellWait = std::chrono::milliseconds(500);
// At most this much of a master's own messages is kept.
constexpr std::streamoff kFarewellBytes = 4096;

// A session client that cannot use the master would log in on its own
// instead (a refused session, a dead socket): the failing proxy command
// stops that, so a burst of scripts never becomes a burst of logins (which a
// server drops beyond a few) and the pool decides what happens next.
// ClearAllForwardings: forwardings in the user's ssh configuration are the
// user's own; a session would have the master hold them for its whole life.
CommandLine session_line(const SshCall& call, const std::string& control_path, const std::string& script) {
  CommandLine line{call.program, call.options};
  line.args.insert(line.args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + control_path, "-o",
                                     "ProxyCommand=false", "-o", "ClearAllForwardings=yes", "--", call.destination,
                                     script});
  return line;
}

// The master runs under a few lines of sh that keep it from outliving us.
// Its standard input is our lifeline (ChildProcess::spawn_with_lifeline): a
// background reader sees end of file only when we are gone (a crash and
// SIGKILL included), ends the master (and with it every listener of its
// forwards), then removes its socket, its forwards' socket files (named
// after the same hash, see forward_socket_name) and, once no other master
// is left in it, the control folder. The shell then becomes
// the master itself, so its pid is the master's; its errors go to a file
// beside the socket, where a dropped connection's reason can be read.
constexpr const char* kMasterWatch = R"SH(sock=$1; shift
exec 3<&0 </dev/null
{
  read -r _ <&3
  kill -TERM $$ 2>/dev/null
  i=0
  while kill -0 $$ 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
  rm -f "$sock" "$sock".* "${sock%-*}"-f*.sock
  rmdir "${sock%/*}" 2>/dev/null
} &
exec "$@" 3<&- 2>"$sock.log")SH";

// -N: the master runs no command of its own, it only carries sessions.
// ControlPersist=no: it must not fork away from our supervision.
// ClearAllForwardings: see session_line (forwards added through the control
// socket are not affected). StreamLocalBindUnlink: a socket forward comes
// back on its own path after a master that held it died.
CommandLine master_line(const SshCall& call, const std::string& control_path) {
  CommandLine line{"sh", {"-c", kMasterWatch, "sh", control_path, call.program}};
  line.args.insert(line.args.end(), call.options.begin(), call.options.end());
  line.args.insert(line.args.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control_path, "-o",
                                     "ControlPersist=no", "-o", "ClearAllForwardings=yes", "-o",
                                     "StreamLocalBindUnlink=yes", "-N", "--",
                                     call.destination});
  return line;
}

std::string master_log(const std::string& control_path) { return control_path + ".log"; }

std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ignored;
  auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// What the master wrote after `offset` (its messages since it logged in).
std::string read_master_log(const std::string& control_path, std::uintmax_t offset) {
  std::ifstream in(master_log(control_path), std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(static_cast<std::size_t>(kFarewellBytes), '\0');
  in.read(text.data(), kFarewellBytes);
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool is_socket(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_socket(std::filesystem::symlink_status(path, ignored));
}

// The control folder under `parent`, when the sockets' paths fit there.
std::optional<std::filesystem::path> control_folder_under(const std::filesystem::path& parent) {
  // The folder's name adds 20 characters, a socket's name up to 33.
  if (parent.empty() || !parent.is_absolute() || parent.string().size() + 20 + 33 > kSocketPathLimit) {
    return std::nullopt;
  }
  return make_private_folder(parent, "vantorel-ssh-");
}

}  // namespace

SessionFault classify_session(const CommandRun& run, const std::string& control_path) {
  if (run.ending != CommandRun::Ending::Exited || run.exit.status() != 255) return SessionFault::None;
  // The client reports these before the session exists, so nothing ran.
  if (contains(run.err, "mux_client_request_session: session request failed")) return SessionFault::Refused;
  if (contains(run.err, "mux_client_request_session: ") || contains(run.err, "mux_client_hello_exchange: ")) {
    return SessionFault::MasterFailed;
  }
  // The socket was gone (no word of it from the client), so it tried the
  // failing proxy command of session_line: nothing ran.
  if (!control_path.empty() && contains(run.err, "kex_exchange_identification: ") &&
      contains(run.err, "UNKNOWN port 65535")) {
    return SessionFault::MasterFailed;
  }
  // The master's socket was gone or dead, and the client could not log in
  // on its own either.
  if (!control_path.empty() && strip_fallback_notice(run.err, control_path) != run.err) {
    return SessionFault::MasterFailed;
  }
  return SessionFault::None;
}

std::string strip_fallback_notice(std::string err, const std::string& control_path) {
  // A dead master's socket, a failed hello or a session the server refused:
  // the client says so first, then runs the script on a fresh connection.
  const std::string notices[] = {"Control socket connect(" + control_path.substr(0, 100) + "): ",
                                 "muxclient: master hello exchange failed",
                                 "mux_client_request_session: session request failed: "};
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (const auto& notice : notices) {
      if (err.starts_with(notice)) {
        std::size_t end = err.find('\n');
        err.erase(0, end == std::string::npos ? err.size() : end + 1);
        stripped = true;
      }
    }
  }
  return err;
}

std::string control_socket_name(const std::string& key, std::uint64_t generation) {
  // FNV-1a: short and stable; a collision only costs a failed master start,
  // since every master also carries its own generation.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[48];
  std::snprintf(name, sizeof name, "%016llx-%llu", static_cast<unsigned long long>(hash),
                static_cast<unsigned long long>(generation));
  return name;
}

SshConnections::SshConnections() : SshConnections(Options{}) {}

SshConnections::SshConnections(Options options) : options_(std::move(options)) {
  idle_closer_ = std::thread([this] { close_idle_loop(); });
}

SshConnections::~SshConnections() { close(); }

void SshConnections::close() {
  std::map<std::string, std::unique_ptr<Destination>> ending;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ending.swap(destinations_);
    folder = folder_;
  }
  wake_.notify_all();
  if (idle_closer_.joinable() && idle_closer_.get_id() != std::this_thread::get_id()) idle_closer_.join();
  for (auto& [key, destination] : ending) end_master(*destination);
  if (folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  }
}

std::optional<std::filesystem::path> SshConnections::control_folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

std::vector<std::optional<int>> SshConnections::session_limits() const {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<int>> limits;
  for (const auto& [key, destination] : destinations_) {
    if (destination->master) limits.push_back(destination->master->limit);
  }
  return limits;
}

std::vector<std::string> SshConnections::failed_logins() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& [key, destination] : destinations_) {
    texts.insert(texts.end(), destination->failed_logins.begin(), destination->failed_logins.end());
  }
  return texts;
}

std::vector<int> SshConnections::master_pids() const {
  std::lock_guard lock(mutex_);
  std::vector<int> pids;
  for (const auto& [key, destination] : destinations_) {
    if (destination->master) pids.push_back(static_cast<int>(destination->master->process.id()));
  }
  return pids;
}

asio::awaitable<CommandRun> SshConnections::run(SshCall call, std::string script, Clock::time_point deadline) {
  const std::string key = destination_key(call);
  int refusals = 0;
  while (true) {
    std::optional<Lease> lease = co_await acquire(key, call, deadline);
    if (!lease) break;
    // Gives the session back even when this run is abandoned mid-way.
    struct Held {
      SshConnections* pool;
      const Lease* lease;
      Verdict verdict = Verdict::Done;
      ~Held() { pool->release(*lease, verdict); }
    };
    SessionFault fault = SessionFault::None;
    CommandRun run;
    {
      Held held{this, &*lease};
      run = co_await run_command(session_line(call, lease->control_path, script), ssh_time_left(deadline));
      fault = classify_session(run, lease->control_path);
      held.verdict = fault == SessionFault::MasterFailed ? Verdict::MasterFailed
                     : fault == SessionFault::Refused    ? Verdict::Refused
                                                         : Verdict::Done;
    }
    if (fault == SessionFault::None) {
      run.err = strip_fallback_notice(std::move(run.err), lease->control_path);
      if (run.ending == CommandRun::Ending::Exited && run.exit.status() == 255 && trim(run.err).empty()) {
        // ssh's own failure with no word: when the connection dropped under
        // the session, its master tells why, as a plain login would have.
        run.err = co_await farewell_of(*lease, deadline);
      }
      co_return run;
    }
    if (fault == SessionFault::MasterFailed) break;
    // Refused while the server's cap was unknown: that cap is known now, so
    // wait for a session under it.
    if (fault == SessionFault::Refused && lease->limit_unknown) continue;
    if (++refusals > kRefusalRetries) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5 << refusals));
    co_await pause.async_wait(asio::use_awaitable);
  }
  CommandRun run = co_await run_command(plain_line(call, script), ssh_time_left(deadline));
  note_plain_result(key, run);
  co_return run;
}

asio::awaitable<std::string> SshConnections::farewell_of(const Lease& lease, Clock::time_point deadline) {
  auto until = std::min(deadline, Clock::now() + kFarewellWait);
  while (true) {
    if (auto text = ended_master_farewell(lease)) co_return *text;
    if (Clock::now() + std::chrono::milliseconds(10) >= until) co_return std::string();
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::optional<std::string> SshConnections::ended_master_farewell(const Lease& lease) {
  std::lock_guard lock(mutex_);
  auto found = destinations_.find(lease.key);
  if (found == destinations_.end()) return std::string();
  Destination& destination = *found->second;
  refresh(destination);
  if (destination.master && destination.master->generation == lease.generation) return std::nullopt;
  if (destination.farewell_generation == lease.generation) return destination.farewell;
  return std::string();
}

asio::awaitable<std::optional<SshConnections::Lease>> SshConnections::acquire(const std::string& key,
                                                                              const SshCall& call,
                                                                              Clock::time_point deadline) {
  // A script kept from a session by the connection's cap waits a quarter of
  // its time at most, then logs in on a connection of its own: a cap learned
  // low on a busy machine (the server still counting sessions that were
  // closing) must not turn waiting scripts into time-outs.
  std::optional<Clock::time_point> session_wait_from;
  while (true) {
    Wait wait = Wait::None;
    std::optional<Lease> lease = try_lease(key, call, wait);
    const auto now = Clock::now();
    if (lease || wait == Wait::None || now + kSessionPoll >= deadline) co_return lease;
    if (wait == Wait::ForSession) {
      if (!session_wait_from) session_wait_from = now;
      if (now - *session_wait_from >= (deadline - *session_wait_from) / 4) co_return std::nullopt;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kSessionPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::optional<SshConnections::Lease> SshConnections::try_lease(const std::string& key, const SshCall& call,
                                                               Wait& wait) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto& slot = destinations_[key];
  if (!slot) slot = std::make_unique<Destination>();
  Destination& destination = *slot;
  refresh(destination);
  if (!destination.master) {
    if (!destination.start_failed) start_master(key, destination, call);
    // The first script waits for the master too, rather than log in beside
    // it (a second login, and the user's forwardings held twice).
    if (destination.master) wait = Wait::ForLogin;
    return std::nullopt;
  }
  Master& master = *destination.master;
  if (!master.ready) {
    // One login at a time per destination; a master slower than any normal
    // login is not waited for any longer.
    if (Clock::now() - master.started < options_.login_wait) wait = Wait::ForLogin;
    return std::nullopt;
  }
  if (master.sessions >= master.limit.value_or(options_.sessions_per_connection)) {
    wait = Wait::ForSession;
    return std::nullopt;
  }
  Lease lease{key, master.generation, master.control_path, master.sessions, !master.limit, next_lease_++};
  ++master.sessions;
  master.leases.insert(lease.serial);
  master.last_used = Clock::now();
  return lease;
}

void SshConnections::release(const Lease& lease, Verdict verdict) {
  std::lock_guard lock(mutex_);
  auto found = destinations_.find(lease.key);
  if (found == destinations_.end()) return;
  Destination& destination = *found->second;
  if (!destination.master || destination.master->generation != lease.generation) return;
  Master& master = *destination.master;
  --master.sessions;
  master.leases.erase(lease.serial);
  master.last_used = Clock::now();
  // The first refusals show the server's cap: the fewest sessions held when
  // one was refused. Counted now, as the refused one returns, and only those
  // leased before it: a session counted when it was leased may already have
  // been closing on the server (its client not yet collected), and by now it
  // is gone. Later refusals are a slot the server has not freed yet.
  if (verdict == Verdict::Refused && lease.limit_unknown) {
    int older = static_cast<int>(std::distance(master.leases.begin(), master.leases.lower_bound(lease.serial)));
    int held = std::min(lease.open_before, older);
    master.limit = std::max(1, std::min(master.limit.value_or(held), held));
  }
  if (verdict == Verdict::MasterFailed) end_master(destination);
}

void SshConnections::note_plain_result(const std::string& key, const CommandRun& run) {
  if (run.ending != CommandRun::Ending::Exited || run.exit.status() == 255) return;
  std::lock_guard lock(mutex_);
  auto found = destinations_.find(key);
  if (found != destinations_.end()) found->second->start_failed = false;
}

void SshConnections::refresh(Destination& destination) {
  if (!destination.master) return;
  Master& master = *destination.master;
  if (master.process.poll()) {
    if (!master.ready) {
      destination.start_failed = true;
      if (destination.failed_logins.size() >= 4) destination.failed_logins.erase(destination.failed_logins.begin());
      std::string said = read_master_log(master.control_path, 0);
      destination.failed_logins.push_back(said.empty() ? "(the master said nothing)" : said);
    }
    end_master(destination);
    return;
  }
  // The socket appears only once the master has logged in.
  if (!master.ready && is_socket(master.control_path)) {
    master.ready = true;
    master.last_used = Clock::now();
    master.log_offset = file_size_or_zero(master_log(master.control_path));
    // Its forwards are added by the pool's thread, now rather than at its
    // next round.
    if (!destination.forwards.empty()) {
      forwards_due_ = true;
      wake_.notify_all();
    }
  }
}

void SshConnections::start_master(const std::string& key, Destination& destination, const SshCall& call) {
  auto folder = ensure_folder();
  if (!folder) return;
  std::uint64_t generation = next_generation_++;
  std::string path = (*folder / control_socket_name(key, generation)).string();
  destination.call = call;
  auto spawned = ChildProcess::spawn_with_lifeline(master_line(call, path));
  if (std::holds_alternative<std::string>(spawned)) {
    destination.start_failed = true;
    return;
  }
  auto now = Clock::now();
  destination.master = Master{std::get<ChildProcess>(std::move(spawned)), path, generation, false, 0, now, now, {}, {}, 0};
}

void SshConnections::end_master(Destination& destination) {
  if (!destination.master) return;
  std::string control_path = std::move(destination.master->control_path);
  if (destination.master->ready && destination.master->process.poll()) {
    destination.farewell_generation = destination.master->generation;
    destination.farewell = read_master_log(control_path, destination.master->log_offset);
  }
  // Destroying the process kills it; the launcher's reaper collects it.
  destination.master.reset();
  std::error_code ignored;
  std::filesystem::remove(control_path, ignored);
  std::filesystem::remove(master_log(control_path), ignored);
  // Its forwards died with it: nothing listens on their sockets any more.
  for (auto& [id, forward] : destination.forwards) {
    forward.generation = 0;
    if (!forward.socket_path.empty()) std::filesystem::remove(forward.socket_path, ignored);
  }
}

std::optional<std::filesystem::path> SshConnections::ensure_folder() {
  if (folder_) {
    // A cleaner of temporary files (or the end of the user's session) may
    // have removed it under us: a new one then.
    std::error_code ignored;
    if (std::filesystem::is_directory(*folder_, ignored)) return folder_;
    folder_.reset();
  }
  if (folder_failed_) return folder_;
  std::filesystem::path parent = options_.runtime_dir;
  if (parent.empty()) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) parent = runtime;
  }
  folder_ = control_folder_under(parent);
  if (!folder_) {
    std::error_code ignored;
    folder_ = control_folder_under(std::filesystem::temp_directory_path(ignored));
  }
  if (!folder_) {
    // A short, private fallback when the temporary folder's path is too long.
    folder_ = control_folder_under("/tmp");
  }
  folder_failed_ = !folder_;
  return folder_;
}

void SshConnections::close_idle_loop() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    forwards_due_ = false;
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<std::uint64_t> stale;
    for (auto& [key, destination] : destinations_) {
      refresh(*destination);
      if (!destination->forwards.empty()) {
        keep_forwards(key, *destination, stale);
        continue;
      }
      if (!destination->master || destination->master->sessions > 0) continue;
      auto expiry = destination->master->last_used + options_.idle;
      if (expiry <= now) {
        end_master(*destination);
      } else {
        next = std::min(next, expiry);
      }
    }
    if (!stale.empty()) {
      // ssh runs without the lock: scripts and forwards go on meanwhile.
      lock.unlock();
      for (std::uint64_t id : stale) restore_forward(id);
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next, [&] { return closed_ || forwards_due_; });
  }
}

}  // namespace vantorel
