// The calls in flight that can be stopped (streaming calls), by the id
// their caller gave them: cancel_call finds them here, and a front end that
// goes away (end of the headless tool's input, the window's close) stops
// them all. One front end per core, so ids are those of one pipe or page;
// two calls that share an id are stopped together.
//
// Thread rules: every call may come from any thread at once (one lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/stop_signal.h"

namespace vantorel {

class CallsInFlight {
 public:
  /// Records a call under `id` (none: reachable by stop_all() only) and
  /// returns its key for forget() and its stop signal.
  std::pair<std::uint64_t, std::shared_ptr<StopSignal>> add(const std::optional<Json>& id);
  /// Drops a call that ended; its id no longer stops anything.
  void forget(std::uint64_t key);
  /// Asks every call recorded under `id` to stop; false when there is none.
  bool stop(const Json& id);
  /// Asks every recorded call to stop.
  void stop_all();

 private:
  struct Entry {
    std::optional<std::string> id;  ///< compact JSON of the caller's id
    std::shared_ptr<StopSignal> signal;
  };
  std::mutex mutex_;
  std::uint64_t next_key_ = 1;
  std::map<std::uint64_t, Entry> calls_;
};

}  // namespace vantorel
