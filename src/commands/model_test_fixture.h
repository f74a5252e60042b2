// Shared pieces of the model command tests: an application state built
// around one test server, a worker pool to run commands on, the test Docker
// engine from the environment, and a small shell helper for arranging and
// inspecting what the commands did.
//
// Thread rules: build and use a ModelFixture from the test's own thread;
// commands run on its pool and the caller waits for each reply.
#pragma once

#include <unistd.h>

#include <mutex>
#include <random>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "support/commands_by_id.h"
#include "support/private_service.h"
#include "support/test_services.h"

namespace vantorel::testing {

/// A container name that no other test, run or process uses:
/// "vt-<purpose>-<pid>-<random>".
inline std::string unique_name(std::string_view purpose) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return "vt-" + std::string(purpose) + "-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
}

/// The test Docker engine that dockerd.sh started.
struct TestDocker {
  std::string host;   ///< DOCKER_HOST value
  std::string image;  ///< the stand-in model-server image
  std::string netns;  ///< the engine's network namespace (published ports live there)
};

inline std::optional<TestDocker> test_docker_from_env() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  TestDocker docker{get("VANTOREL_TEST_DOCKER_HOST"), get("VANTOREL_TEST_IMAGE"), get("VANTOREL_TEST_DOCKER_NETNS")};
  if (docker.host.empty() || docker.image.empty() || docker.netns.empty()) return std::nullopt;
  return docker;
}

/// Output (stdout and stderr together) and exit status of one `sh -c`.
using ShellResult = CommandResult;

/// Runs `command` in a shell, standard error joined to its output.
inline ShellResult shell(const std::string& command) { return run_command(command); }

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

/// An AppState holding one server, a pool to run commands on, and a fake
/// home (HOME points at it) whose .profile the local shell reads.
class ModelFixture {
 public:
  ModelFixture(HostProfile profile, Server server) : server_id_(server.id.to_string()) {
    Settings settings;
    settings.servers.push_back(std::move(server));
    settings.selected_server_id = settings.servers.front().id;
    RunnerEnvironment runner = RunnerEnvironment::for_this_host(profile);
    runner.home = home_.home();
    state_ = std::make_unique<AppState>(config_.path(), std::move(settings), std::move(runner));
  }
  ~ModelFixture() {
    pool_.join();    // commands still running (after a failed check) end first
    state_.reset();  // then a leftover MLX server is killed with its record
  }

  AppState& state() { return *state_; }
  FakeHome& home() { return home_; }
  const std::string& server_id() const { return server_id_; }

  /// Changes the stored settings in one step.
  template <class Edit>
  void edit_settings(Edit&& edit) {
    Settings next = state_->settings.copy();
    edit(next);
    state_->settings.replace(std::move(next));
  }

  /// Runs one command on the pool and waits for its reply.
  Outcome run(Task<Outcome> task) { return start(std::move(task)).get(); }
  std::future<Outcome> start(Task<Outcome> task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future);
  }

  /// The reply text of a successful command, or the error marked as such.
  static std::string text(const Outcome& outcome) {
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    return outcome.value().is_string() ? outcome.value().get<std::string>() : outcome.value().dump();
  }

 private:
  FakeHome home_;
  TempDir config_{"vantorel-config"};
  std::string server_id_;
  std::unique_ptr<AppState> state_;
  boost::asio::thread_pool pool_{4};
};

}  // namespace vantorel::testing

/// Binds `var` (a TestDocker) to the test engine, or ends the test: skipped
/// when it is not running, failed when CI=true.
#define VANTOREL_REQUIRE_TEST_DOCKER(var)                                       \
  auto var##_or_none = ::vantorel::testing::test_docker_from_env();             \
  if (!var##_or_none) {                                                         \
    if (::vantorel::testing::services_required()) {                             \
      FAIL() << ::vantorel::testing::missing_service_message("Docker engine");  \
    }                                                                           \
    GTEST_SKIP() << ::vantorel::testing::missing_service_message("Docker engine"); \
  }                                                                             \
  const ::vantorel::testing::TestDocker& var = *var##_or_none
