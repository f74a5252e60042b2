// A stand-in model server on the test Docker engine for command tests: one
// container serving a model folder, published on a port, with the relay
// that makes the port answer on this machine's 127.0.0.1 (the engine
// publishes inside its own network namespace), where a product script run
// by the local shell or the test sshd looks for it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel::testing {

/// One stand-in container serving a folder, published on `port`, with the
/// relay that makes the port answer here. Removed with the object.
class StandIn {
 public:
  StandIn(const TestDocker& docker, const std::filesystem::path& models, std::string folder, std::uint16_t port,
          const std::string& options)
      : docker_(docker), name_("endpoint-" + to_lower_ascii(folder)), port_(port) {
    std::filesystem::create_directories(models / folder);
    shell(cli("rm -f " + shell_quote(name_)));
    ShellResult run = shell(cli("run -d --name " + shell_quote(name_) + " -p " + std::to_string(port) + ":8000 -v " +
                                shell_quote((models / folder).string()) + ":/model " + docker.image +
                                " --model /model --served-model-name " + shell_quote(folder) + "-served " + options));
    EXPECT_EQ(run.status, 0) << run.output;
    ShellResult relay = shell("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/netns_relay.py") +
                              " " + shell_quote(docker.netns) + " " + std::to_string(port) +
                              " >/dev/null 2>&1 </dev/null & echo $!");
    relay_pid_ = std::atoi(relay.output.c_str());
    // Up when the models list answers through the relay (or, for a server
    // that never listens, once the relay itself accepts).
    for (int i = 0; i < 100; ++i) {
      ShellResult probe = shell("curl -sS --max-time 1 http://127.0.0.1:" + std::to_string(port) + "/v1/models");
      if (probe.output.find("\"data\"") != std::string::npos ||
          (options.find("deaf") != std::string::npos && probe.output.find("(7)") == std::string::npos)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~StandIn() {
    if (relay_pid_ > 0) kill_tree(relay_pid_);
    shell(cli("rm -f " + shell_quote(name_)));
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string cli(const std::string& args) const { return "DOCKER_HOST=" + shell_quote(docker_.host) + " docker " + args; }
  const TestDocker& docker_;
  std::string name_;
  std::uint16_t port_;
  int relay_pid_ = 0;
};

}  // namespace vantorel::testing
