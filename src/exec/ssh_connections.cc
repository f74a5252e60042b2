#include "exec/ssh_connections.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A session client that cannot use the master would log in on its own
// instead (a refused session, a dead socket): the failing proxy command
// stops that, so a burst of scripts never becomes a burst of logins (which a
// server drops beyond a few) and the pool decides what happens next.
CommandLine session_line(const SshCall& call, const std::string& control_path, const std::string& script) {
  CommandLine line{call.program, call.options};
  line.args.insert(line.args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + control_path, "-o",
                                     "ProxyCommand=false", "--", call.destination, script});
  return line;
}

// -N: the master runs no command of its own, it only carries sessions.
// ControlPersist=no: it must not fork away from our supervision.
CommandLine master_line(const SshCall& call, const std::string& control_path) {
  CommandLine line{call.program, call.options};
  line.args.insert(line.args.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control_path, "-o",
                                     "ControlPersist=no", "-N", "--", call.destination});
  return line;
}

std::string destination_key(const SshCall& call) {
  std::string key = call.program;
  for (const auto& option : call.options) key += '\0' + option;
  key += '\0' + call.destination;
  return key;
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

// What is left of the time until `deadline`, rounded up, never negative.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

SessionFault classify_session(const CommandRun& run, const std::string& control_path) {
  if (run.ending != CommandRun::Ending::Exited || run.exit.status() != 255) return SessionFault::None;
  // The client reports these before the session exists, so nothing ran.
  if (contains(run.err, "mux_client_request_session: session request failed")) return SessionFault::Refused;
  if (contains(run.err, "mux_client_request_session: ") || contains(run.err, "mux_client_hello_exchange: ")) {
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

/// One master process and the sessions leased on it.
struct SshConnections::Master {
  ChildProcess process;
  std::string control_path;
  std::uint64_t generation = 0;
  /// Until its control socket appears the master is still logging in.
  bool ready = false;
  int sessions = 0;
  Clock::time_point last_used;
  Clock::time_point started;
  /// Sessions the server lets this connection hold at once, once a refusal
  /// has shown it.
  std::optional<int> limit;
};

/// Everything known about one destination.
struct SshConnections::Destination {
  std::optional<Master> master;
  /// The last master could not log in; the next one waits until a plain
  /// login to this destination has worked, so a broken server is not hit
  /// with two failing logins per script.
  bool start_failed = false;
};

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
      run = co_await run_command(session_line(call, lease->control_path, script), remaining(deadline));
      fault = classify_session(run, lease->control_path);
      held.verdict = fault == SessionFault::MasterFailed ? Verdict::MasterFailed
                     : fault == SessionFault::Refused    ? Verdict::Refused
                                                         : Verdict::Done;
    }
    if (fault == SessionFault::None) {
      run.err = strip_fallback_notice(std::move(run.err), lease->control_path);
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
  CommandRun run = co_await run_command(plain_line(call, script), remaining(deadline));
  note_plain_result(key, run);
  co_return run;
}

asio::awaitable<std::optional<SshConnections::Lease>> SshConnections::acquire(const std::string& key,
                                                                              const SshCall& call,
                                                                              Clock::time_point deadline) {
  while (true) {
    bool wait = false;
    std::optional<Lease> lease = try_lease(key, call, wait);
    if (lease || !wait || Clock::now() + kSessionPoll >= deadline) co_return lease;
    asio::steady_timer pause(co_await asio::this_coro::executor, kSessionPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::optional<SshConnections::Lease> SshConnections::try_lease(const std::string& key, const SshCall& call,
                                                               bool& wait) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto& slot = destinations_[key];
  if (!slot) slot = std::make_unique<Destination>();
  Destination& destination = *slot;
  refresh(destination);
  if (!destination.master) {
    if (!destination.start_failed) start_master(key, destination, call);
    return std::nullopt;
  }
  Master& master = *destination.master;
  if (!master.ready) {
    // One login at a time per destination; a master slower than any normal
    // login is not waited for any longer.
    wait = Clock::now() - master.started < options_.login_wait;
    return std::nullopt;
  }
  if (master.sessions >= master.limit.value_or(options_.sessions_per_connection)) {
    wait = true;
    return std::nullopt;
  }
  Lease lease{key, master.generation, master.control_path, master.sessions, !master.limit};
  ++master.sessions;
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
  master.last_used = Clock::now();
  // The first refusals show the server's cap: the fewest sessions open when
  // one was refused. Later ones are a slot the server has not freed yet.
  if (verdict == Verdict::Refused && lease.limit_unknown) {
    master.limit = std::max(1, std::min(master.limit.value_or(lease.open_before), lease.open_before));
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
    if (!master.ready) destination.start_failed = true;
    end_master(destination);
    return;
  }
  // The socket appears only once the master has logged in.
  if (!master.ready && is_socket(master.control_path)) {
    master.ready = true;
    master.last_used = Clock::now();
  }
}

void SshConnections::start_master(const std::string& key, Destination& destination, const SshCall& call) {
  auto folder = ensure_folder();
  if (!folder) return;
  std::uint64_t generation = next_generation_++;
  std::string path = (*folder / control_socket_name(key, generation)).string();
  auto spawned = ChildProcess::spawn(master_line(call, path));
  if (std::holds_alternative<std::string>(spawned)) {
    destination.start_failed = true;
    return;
  }
  auto now = Clock::now();
  destination.master = Master{std::get<ChildProcess>(std::move(spawned)), path, generation, false, 0, now, now, {}};
}

void SshConnections::end_master(Destination& destination) {
  if (!destination.master) return;
  std::string control_path = std::move(destination.master->control_path);
  // Destroying the process kills it; the launcher's reaper collects it.
  destination.master.reset();
  std::error_code ignored;
  std::filesystem::remove(control_path, ignored);
}

std::optional<std::filesystem::path> SshConnections::ensure_folder() {
  if (folder_ || folder_failed_) return folder_;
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
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto& [key, destination] : destinations_) {
      refresh(*destination);
      if (!destination->master || destination->master->sessions > 0) continue;
      auto expiry = destination->master->last_used + options_.idle;
      if (expiry <= now) {
        end_master(*destination);
      } else {
        next = std::min(next, expiry);
      }
    }
    wake_.wait_until(lock, next, [&] { return closed_; });
  }
}

}  // namespace vantorel
