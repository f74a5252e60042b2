/*
 * A mutex-guarded map from destination to engine; find() returns a copy, so the answer stays valid
 * after a later forget().
 */
#include "state/engine_memory.h"

namespace vantorel {

std::optional<ContainerEngine> EngineMemory::find(const std::string& destination) const {
  std::lock_guard lock(mutex_);
  auto found = engines_.find(destination);
  if (found == engines_.end()) return std::nullopt;
  return found->second;
}

void EngineMemory::remember(const std::string& destination, ContainerEngine engine) {
  std::lock_guard lock(mutex_);
  // Overwrites an earlier answer, so the latest one wins.
  engines_[destination] = engine;
}

void EngineMemory::forget(const std::string& destination) {
  std::lock_guard lock(mutex_);
  engines_.erase(destination);
}

}  // namespace vantorel
