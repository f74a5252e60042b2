// The forwards of SshConnections: added to and cancelled on a destination's
// master through its control socket (ssh -O forward / -O cancel), and added
// again by the pool's thread to the master that replaces one that ended.
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "exec/ssh_connection_parts.h"
#include "util/text.h"

namespace vantorel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long an -O forward or -O cancel may take: the master answers at once
// unless it is stuck, and a stuck one is replaced anyway.
constexpr auto kForwardControlLimit = std::chrono::seconds(5);
// How often add_forward looks whether the master has logged in.
constexpr auto kForwardLoginPoll = std::chrono::milliseconds(20);
// After a failed re-add (the port taken meanwhile, say), the next try.
constexpr auto kForwardRetryPause = std::chrono::seconds(2);
// A master for forwards that could not log in is tried again after this.
constexpr auto kForwardMasterRetryPause = std::chrono::seconds(2);

std::string forward_listen_spec(const ForwardSpec& spec, const std::string& socket_path) {
  std::string target = "127.0.0.1:" + std::to_string(spec.remote_port);
  if (spec.local_port) return "127.0.0.1:" + std::to_string(*spec.local_port) + ":" + target;
  return socket_path + ":" + target;
}

// A request to the master at `control_path`: "forward" or "cancel".
CommandLine forward_control_line(const SshCall& call, const std::string& control_path, const std::string& request,
                         const std::string& spec) {
  CommandLine line{call.program, call.options};
  line.args.insert(line.args.end(),
                   {"-o", "ControlPath=" + control_path, "-O", request, "-L", spec, "--", call.destination});
  return line;
}

bool forward_request_succeeded(const CommandRun& run) {
  return run.ending == CommandRun::Ending::Exited && run.exit.status() == 0;
}

// ssh's own words for a failed request, else what the launcher said.
std::string forward_failure_text(const CommandRun& run) {
  std::string said(trim(utf8_lossy(run.err)));
  if (!said.empty()) return said;
  if (run.ending == CommandRun::Ending::TimedOut) return "SSH command timed out";
  if (!run.error.empty()) return run.error;
  return "ssh ended with " + run.exit.describe() + ".";
}

// The master at the other end of the control socket was gone or dead.
bool forward_master_unreachable(const CommandRun& run) {
  return contains(run.err, "Control socket connect(") || contains(run.err, "master hello exchange failed") ||
         contains(run.err, "mux_client_hello_exchange: ");
}

// Runs one control request to its end on a private context (the pool's
// thread has no executor of its own).
CommandRun run_control_request_now(CommandLine line) {
  asio::io_context io;
  auto result = asio::co_spawn(io, run_command(std::move(line), kForwardControlLimit), asio::use_future);
  io.run();
  return result.get();
}

// A socket forward's file, gone (nothing else uses the path).
void remove_forward_socket(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A forward cancelled while it was being added: whatever the master made
// of it goes too.
void undo_cancelled_forward(const SshCall& call, const std::string& control_path, const std::string& listen,
                            const std::string& socket_path, bool made) {
  if (made) run_control_request_now(forward_control_line(call, control_path, "cancel", listen));
  remove_forward_socket(socket_path);
}

}  // namespace

std::string forward_socket_name(const std::string& key, std::uint64_t id) {
  std::string hash = control_socket_name(key, 0);
  hash.resize(hash.find('-'));
  char name[48];
  std::snprintf(name, sizeof name, "%s-f%llu.sock", hash.c_str(), static_cast<unsigned long long>(id));
  return name;
}

ForwardInfo SshConnections::info_of(std::uint64_t id, const Destination& destination, const Forward& forward) {
  ForwardInfo info;
  info.id = id;
  info.destination = destination.call ? destination.call->destination : std::string();
  info.local_port = forward.spec.local_port;
  info.socket_path = forward.socket_path;
  info.remote_port = forward.spec.remote_port;
  info.open = forward.generation != 0 && destination.master && destination.master->ready &&
              destination.master->generation == forward.generation;
  return info;
}

SshConnections::Destination* SshConnections::destination_of_forward(std::uint64_t id, Forward** forward) {
  for (auto& [key, destination] : destinations_) {
    auto found = destination->forwards.find(id);
    if (found != destination->forwards.end()) {
      *forward = &found->second;
      return destination.get();
    }
  }
  return nullptr;
}

std::optional<ForwardInfo> SshConnections::forward(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, destination] : destinations_) {
    refresh(*destination);
    auto found = destination->forwards.find(id);
    if (found == destination->forwards.end()) continue;
    return info_of(id, *destination, found->second);
  }
  return std::nullopt;
}

std::vector<ForwardInfo> SshConnections::forwards() {
  std::lock_guard lock(mutex_);
  std::vector<ForwardInfo> all;
  for (const auto& [key, destination] : destinations_) {
    refresh(*destination);
    for (const auto& [id, forward] : destination->forwards) {
      if (forward.adding) continue;
      all.push_back(info_of(id, *destination, forward));
    }
  }
  std::sort(all.begin(), all.end(), [](const ForwardInfo& a, const ForwardInfo& b) { return a.id < b.id; });
  return all;
}

asio::awaitable<ForwardResult> SshConnections::add_forward(SshCall call, ForwardSpec spec,
                                                           Clock::time_point deadline) {
  const std::string key = destination_key(call);
  bool retried = false;
  while (true) {
    // Waits for a logged-in master, starting one when there is none.
    std::string control_path;
    std::uint64_t generation = 0;
    std::uint64_t id = 0;
    std::string socket_path;
    std::uint64_t started = 0;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::string("The SSH connections are closed.");
        auto& slot = destinations_[key];
        if (!slot) slot = std::make_unique<Destination>();
        Destination& destination = *slot;
        refresh(destination);
        if (!destination.master) {
          if (started != 0) {
            // The master it waited for ended before it logged in.
            std::string said = destination.failed_logins.empty() ? std::string() : destination.failed_logins.back();
            said = std::string(trim(said));
            co_return said.empty() ? std::string("Could not connect to ") + call.destination + "." : said;
          }
          start_master(key, destination, call);
          if (!destination.master) co_return std::string("Could not start ssh for ") + call.destination + ".";
          started = destination.master->generation;
        }
        Master& master = *destination.master;
        if (started == 0) started = master.generation;
        if (master.ready) {
          control_path = master.control_path;
          generation = master.generation;
          id = next_forward_++;
          if (!spec.local_port) socket_path = (control_path.substr(0, control_path.rfind('/') + 1)) +
                                              forward_socket_name(key, id);
          Forward forward{spec, socket_path, 0, true, {}};
          destination.forwards.emplace(id, forward);
          master.last_used = Clock::now();
          break;
        }
      }
      if (Clock::now() + kForwardLoginPoll >= deadline) co_return std::string("SSH command timed out");
      asio::steady_timer pause(co_await asio::this_coro::executor, kForwardLoginPoll);
      co_await pause.async_wait(asio::use_awaitable);
    }

    remove_forward_socket(socket_path);
    const std::string listen = forward_listen_spec(spec, socket_path);
    CommandRun run = co_await run_command(forward_control_line(call, control_path, "forward", listen),
                                          std::min<std::chrono::milliseconds>(ssh_time_left(deadline), kForwardControlLimit));
    bool cancelled_meanwhile = false;
    {
      std::lock_guard lock(mutex_);
      Forward* forward = nullptr;
      Destination* destination = destination_of_forward(id, &forward);
      if (!destination) {
        cancelled_meanwhile = true;
      } else if (forward_request_succeeded(run)) {
        forward->adding = false;
        forward->generation = generation;
        // A master that ended meanwhile: the pool's thread adds it again.
        co_return info_of(id, *destination, *forward);
      } else {
        destination->forwards.erase(id);
        if (forward_master_unreachable(run) && !retried && destination->master &&
            destination->master->generation == generation) {
          // A stale master costs one attempt: the next one runs on a fresh
          // connection.
          end_master(*destination);
        }
      }
    }
    if (cancelled_meanwhile) {
      undo_cancelled_forward(call, control_path, listen, socket_path, forward_request_succeeded(run));
      co_return std::string("The forward was cancelled while it was being made.");
    }
    if (forward_master_unreachable(run) && !retried && Clock::now() < deadline) {
      retried = true;
      continue;
    }
    remove_forward_socket(socket_path);
    co_return forward_failure_text(run);
  }
}

asio::awaitable<bool> SshConnections::cancel_forward(std::uint64_t id, Clock::time_point deadline) {
  std::optional<CommandLine> request;
  std::string socket_path;
  {
    std::lock_guard lock(mutex_);
    Forward* forward = nullptr;
    Destination* destination = destination_of_forward(id, &forward);
    if (!destination) co_return false;
    refresh(*destination);
    socket_path = forward->socket_path;
    if (destination->call && destination->master && destination->master->ready &&
        forward->generation == destination->master->generation) {
      request = forward_control_line(*destination->call, destination->master->control_path, "cancel",
                             forward_listen_spec(forward->spec, forward->socket_path));
    }
    destination->forwards.erase(id);
    // Without forwards the master closes when idle, counted from now.
    if (destination->master) destination->master->last_used = Clock::now();
  }
  if (request) {
    co_await run_command(std::move(*request), std::min<std::chrono::milliseconds>(ssh_time_left(deadline), kForwardControlLimit));
  }
  remove_forward_socket(socket_path);
  co_return true;
}

void SshConnections::keep_forwards(const std::string& key, Destination& destination,
                                   std::vector<std::uint64_t>& stale) {
  const auto now = Clock::now();
  if (!destination.master) {
    // A master lost to a drop: the next script would start one, but the
    // forwards must not wait for a script.
    if (destination.call && now >= destination.next_master_try) {
      destination.next_master_try = now + kForwardMasterRetryPause;
      start_master(key, destination, *destination.call);
    }
    return;
  }
  if (!destination.master->ready) return;
  for (auto& [id, forward] : destination.forwards) {
    if (forward.adding || forward.generation == destination.master->generation) continue;
    if (now < forward.retry_after) continue;
    stale.push_back(id);
  }
}

void SshConnections::restore_forward(std::uint64_t id) {
  CommandLine request;
  std::string listen;
  std::string socket_path;
  std::uint64_t generation = 0;
  SshCall call;
  std::string control_path;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Forward* forward = nullptr;
    Destination* destination = destination_of_forward(id, &forward);
    if (!destination || !destination->call || !destination->master || !destination->master->ready) return;
    if (forward->adding || forward->generation == destination->master->generation) return;
    call = *destination->call;
    control_path = destination->master->control_path;
    generation = destination->master->generation;
    socket_path = forward->socket_path;
    listen = forward_listen_spec(forward->spec, socket_path);
    // Marked as being added, so a cancel meanwhile is seen afterwards.
    forward->adding = true;
  }
  remove_forward_socket(socket_path);
  CommandRun run = run_control_request_now(forward_control_line(call, control_path, "forward", listen));
  bool cancelled_meanwhile = false;
  {
    std::lock_guard lock(mutex_);
    Forward* forward = nullptr;
    Destination* destination = destination_of_forward(id, &forward);
    if (!destination) {
      cancelled_meanwhile = true;
    } else {
      forward->adding = false;
      if (forward_request_succeeded(run)) {
        forward->generation = generation;
      } else {
        forward->retry_after = Clock::now() + kForwardRetryPause;
      }
    }
  }
  if (cancelled_meanwhile) undo_cancelled_forward(call, control_path, listen, socket_path, forward_request_succeeded(run));
}

}  // namespace vantorel
