/*
 * Keeps the stoppable calls in a map under keys counted up from 1, so calls sharing an id remain
 * separate entries that forget() can drop one by one. Both stop functions copy the signals under
 * the lock and fire them after it; the shared pointers keep a signal alive if its call is
 * forgotten in between.
 */
#include "state/calls_in_flight.h"

#include <vector>

namespace vantorel {

std::pair<std::uint64_t, std::shared_ptr<StopSignal>> CallsInFlight::add(const std::optional<Json>& id) {
  auto signal = std::make_shared<StopSignal>();
  std::lock_guard lock(mutex_);
  std::uint64_t key = next_key_++;
  calls_.emplace(key, Entry{id ? std::optional(to_compact_json(*id)) : std::nullopt, signal});
  return {key, std::move(signal)};
}

void CallsInFlight::forget(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  calls_.erase(key);
}

bool CallsInFlight::stop(const Json& id) {
  const std::string wanted = to_compact_json(id);
  std::vector<std::shared_ptr<StopSignal>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : calls_) {
      // An entry without an id never equals the wanted text.
      if (entry.id == wanted) due.push_back(entry.signal);
    }
  }
  // Outside the lock: a stop posts work, which may run at once.
  for (auto& signal : due) signal->request_stop();
  return !due.empty();
}

void CallsInFlight::stop_all() {
  std::vector<std::shared_ptr<StopSignal>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : calls_) due.push_back(entry.signal);
  }
  for (auto& signal : due) signal->request_stop();
}

}  // namespace vantorel
