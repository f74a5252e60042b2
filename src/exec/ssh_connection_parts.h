// The pieces of SshConnections' state that its two source files share
// (ssh_connections.cc: masters and sessions; ssh_forwards.cc: forwards). Only
// those two files include this; every member is guarded by the pool's mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exec/child_process.h"
#include "exec/ssh_connections.h"

namespace vantorel {

/// One forward as the pool holds it.
struct SshConnections::Forward {
  ForwardSpec spec;
  /// The socket's path for a socket forward, else empty.
  std::string socket_path;
  /// The generation of the master it listens on; 0 while on none.
  std::uint64_t generation = 0;
  /// Being added by add_forward, which marks it live itself.
  bool adding = false;
  /// When the pool's thread may try to add it again after a failure.
  std::chrono::steady_clock::time_point retry_after;
};

/// One master process and the sessions leased on it.
struct SshConnections::Master {
  ChildProcess process;
  std::string control_path;
  std::uint64_t generation = 0;
  /// Until its control socket appears the master is still logging in.
  bool ready = false;
  int sessions = 0;
  std::chrono::steady_clock::time_point last_used;
  std::chrono::steady_clock::time_point started;
  /// Sessions the server lets this connection hold at once, once a refusal
  /// has shown it.
  std::optional<int> limit;
  /// The serials of the leases held on it.
  std::set<std::uint64_t> leases;
  /// The size of the master's error file when it had logged in.
  std::uintmax_t log_offset = 0;
};

/// Everything known about one destination.
struct SshConnections::Destination {
  std::optional<Master> master;
  /// The last master could not log in; the next one waits until a plain
  /// login to this destination has worked, so a broken server is not hit
  /// with two failing logins per script.
  bool start_failed = false;
  /// What the last ended master said after it had logged in (why its
  /// connection dropped), by its generation.
  std::uint64_t farewell_generation = 0;
  std::string farewell;
  /// What the masters that never logged in said (the last few).
  std::vector<std::string> failed_logins;
  /// How to reach the destination, once a master was started for it (a
  /// master that carries forwards is started again from it).
  std::optional<SshCall> call;
  /// The forwards held for it, by id.
  std::map<std::uint64_t, Forward> forwards;
  /// When the pool's thread may try a new master for the forwards again.
  std::chrono::steady_clock::time_point next_master_try;
};

/// The key that tells destinations apart: program, options and user@host.
inline std::string destination_key(const SshCall& call) {
  std::string key = call.program;
  for (const auto& option : call.options) key += '\0' + option;
  key += '\0' + call.destination;
  return key;
}

/// What is left of the time until `deadline`, rounded up, never negative.
inline std::chrono::milliseconds ssh_time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace vantorel
