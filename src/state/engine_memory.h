// The container engine each destination was last found to run. A server's
// engine rarely changes, so it is asked once per destination; a failed
// engine run forgets the answer, so a server that changed engine (or was
// unreachable when asked) is asked again before the next script.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel {

/// The container engines a server may run (docker/container_engine.h says
/// how each is told apart and driven). Declared here, below docker/, so
/// the application state can remember them.
enum class ContainerEngine { docker, podman };

class EngineMemory {
 public:
  std::optional<ContainerEngine> find(const std::string& destination) const;
  void remember(const std::string& destination, ContainerEngine engine);
  void forget(const std::string& destination);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ContainerEngine> engines_;
};

}  // namespace vantorel
