// A ScriptRunner for handler tests: answers each script with the reply of
// the first rule whose text the script contains, and keeps every script it
// was given. A script no rule answers fails the test and gets exit status
// -1 with a sentence naming it, so a handler that sends an unexpected
// script never passes unseen.
//
// Thread rules: rules are added before the handler runs; runs may then come
// from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/script_runner.h"
#include "state/app_state.h"
#include "util/text.h"

namespace vantorel::testing {

class ScriptedRunner : public ScriptRunner {
 public:
  /// Scripts containing `part` give `output` with `exit_status`; earlier
  /// rules win.
  ScriptedRunner& answer(std::string part, std::string output, std::int32_t exit_status = 0) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(part), RunResult{std::move(output), exit_status}});
    return *this;
  }

  boost::asio::awaitable<RunResult> run(const Server&, const std::string& script, std::chrono::seconds) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    for (const auto& rule : rules_) {
      if (contains(script, rule.part)) co_return rule.result;
    }
    ADD_FAILURE() << "no scripted answer for:\n" << script;
    co_return RunResult{"no scripted answer", -1};
  }

  /// Every script run so far, in order.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  struct Rule {
    std::string part;
    RunResult result;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::string> scripts_;
};

/// Application state whose one server (`server`) runs every script through
/// `runner`: no process starts.
inline std::unique_ptr<AppState> scripted_state(const std::filesystem::path& config_dir, Server server,
                                                std::shared_ptr<ScriptRunner> runner,
                                                HostProfile profile = HostProfile::for_os(HostOs::Linux)) {
  Settings settings;
  settings.servers.push_back(std::move(server));
  settings.selected_server_id = settings.servers.front().id;
  RunnerEnvironment env = RunnerEnvironment::for_this_host(profile);
  env.script_runner = std::move(runner);
  return std::make_unique<AppState>(config_dir, std::move(settings), std::move(env));
}

}  // namespace vantorel::testing
