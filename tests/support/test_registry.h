// A private image registry for the pull tests: Debian's docker-registry on
// a free loopback port of this namespace, with its own storage folder, and
// tests/support/throttle_relay.py in front of it inside one test engine's
// network namespace, where that engine reaches it as "127.0.0.1:<port>"
// (an address both engines take over plain HTTP: Docker by default, the
// test Podman by its registries.conf). Pulls through the relay are slowed
// to a set rate, so their progress can be watched; pushes are not.
//
// Each test starts its own registry and names its own images, so tests may
// run side by side on one engine.
//
// Thread rules: use from the test's own thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/private_service.h"
#include "support/test_services.h"

namespace vantorel::testing {

class TestRegistry {
 public:
  /// `engine_cli` runs the engine's client in a shell ("DOCKER_HOST=...
  /// docker"); `netns` is the engine's namespace; `rate` the pull speed in
  /// bytes a second.
  TestRegistry(std::string engine_cli, std::string netns, std::uint64_t rate);
  /// Removes the images tagged from the registry, then stops the relay and
  /// the registry by their pids.
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  /// Starts both; the reason when either does not come up.
  std::optional<std::string> start();
  /// "127.0.0.1:<relay port>", the registry as the engine names it.
  const std::string& address() const { return address_; }
  /// address() + "/" + name.
  std::string reference(const std::string& name) const { return address_ + "/" + name; }

  /// Pushes `source` (an image the engine has) as reference(name), with a
  /// layer of `extra_megabytes` random MB on top when not 0, and removes
  /// the engine's own copy, so a pull must fetch it. The engine's output
  /// when a step fails.
  std::optional<std::string> push(const std::string& source, const std::string& name, int extra_megabytes = 0);

  /// Runs the engine's client with `args`; output and status.
  CommandResult engine(const std::string& args) const;

 private:
  std::string engine_cli_;
  std::string netns_;
  std::uint64_t rate_;
  TempDir dir_{"vantorel-registry"};
  std::string address_;
  int registry_pid_ = 0;
  int relay_pid_ = 0;
  std::vector<std::string> references_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace vantorel::testing
