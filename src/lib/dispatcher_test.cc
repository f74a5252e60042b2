/*
 * Checks how calls pass through the dispatcher: which argument errors stop them, which values are
 * let through, and when an inline reply arrives. Each test gets its own application state in a
 * temporary directory and a two-thread pool. Most checks go through the fixture's call(), which
 * turns the reply callback into a blocking result, so inline and pool commands are tested alike.
 */
#include "lib/dispatcher.h"

#include <future>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "lib/setup.h"

namespace vantorel {
namespace {

class DispatcherConcurrency : public ::testing::Test {
 protected:
  DispatcherConcurrency() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantorel-dispatch-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    state_ = setup_app_state(dir_, HostProfile::for_os(HostOs::Linux));
  }
  ~DispatcherConcurrency() override {
    // Waits for tasks still on the pool, so none is using the directory when it is removed.
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  // Blocks until the reply has come. That wait is what keeps the local dispatcher and the promise,
  // captured by reference, alive while a pool thread answers.
  Outcome call(const std::string& command, const Json& args) {
    std::promise<Outcome> done;
    Dispatcher dispatcher(*state_, pool_.get_executor());
    dispatcher.dispatch(command, args, [&](Outcome o) { done.set_value(std::move(o)); });
    return done.get_future().get();
  }

  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  // Declared after `state_` and therefore destroyed before it, as pool tasks refer to the state.
  boost::asio::thread_pool pool_{2};
};

TEST_F(DispatcherConcurrency, BadCallsFailBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The server id "x" is itself invalid, so a row that uses it and still reports another argument
  // shows that decoding failed before the id was looked at. For `tail`, 4294967296 is one past the
  // largest 32-bit value, and neither 1.5 nor the string "200" is converted.
  const std::vector<Case> cases = {
      {"check_gpu", Json::object(), "Missing argument `serverId`."},
      {"check_gpu", Json{{"serverId", nullptr}}, "Missing argument `serverId`."},
      {"check_gpu", Json{{"serverId", 5}}, "Argument `serverId` must be a string."},
      {"gpu_stats", Json::object(), "Missing argument `serverId`."},
      {"gpu_stats", Json{{"serverId", 5}}, "Argument `serverId` must be a string."},
      {"start_model", Json{{"serverId", "x"}}, "Missing argument `model`."},
      {"container_action", Json{{"serverId", "x"}, {"name", "n"}, {"action", true}},
       "Argument `action` must be a string."},
      {"container_logs", Json{{"serverId", "x"}, {"name", "n"}, {"tail", -1}},
       "Argument `tail` must be a whole number from 0 to 4294967295."},
      {"container_logs", Json{{"serverId", "x"}, {"name", "n"}, {"tail", 1.5}},
       "Argument `tail` must be a whole number from 0 to 4294967295."},
      {"container_logs", Json{{"serverId", "x"}, {"name", "n"}, {"tail", 4294967296ULL}},
       "Argument `tail` must be a whole number from 0 to 4294967295."},
      {"container_logs", Json{{"serverId", "x"}, {"name", "n"}, {"tail", "200"}},
       "Argument `tail` must be a whole number from 0 to 4294967295."},
      {"test_endpoint", Json{{"serverId", "x"}, {"model", "m"}}, "Missing argument `prompt`."},
      {"test_endpoint", Json{{"serverId", "x"}, {"model", "m"}, {"prompt", Json::array()}},
       "Argument `prompt` must be a string."},
      {"follow_logs", Json{{"serverId", "x"}, {"name", "n"}, {"since", 5}}, "Argument `since` must be a string or null."},
      {"follow_logs", Json{{"serverId", "x"}, {"name", "n"}, {"since", nullptr}, {"tail", -1}},
       "Argument `tail` must be a whole number from 0 to 4294967295."},
      {"image_status", Json{{"serverId", "x"}, {"image", 7}}, "Argument `image` must be a string or null."},
      {"save_settings", Json::object(), "Missing argument `settings`."},
      {"save_model_settings", Json{{"serverId", "x"}, {"model", "m"}}, "Missing argument `settings`."},
      {"save_model_settings", Json{{"serverId", "x"}, {"model", "m"}, {"settings", "{}"}},
       "Argument `settings` must be an object."},
      {"save_model_settings", Json{{"serverId", "x"}, {"model", "m"}, {"settings", Json::object()}, {"overwrite", 1}},
       "Argument `overwrite` must be true, false or null."},
      {"get_model_settings", Json{{"serverId", "x"}}, "Missing argument `model`."},
      {"no_such_command", Json::object(), "Unknown command: no_such_command."},
      {"get_settings", Json::array(), "Arguments must be a JSON object."},
  };
  for (const auto& c : cases) {
    Outcome outcome = call(c.command, c.args);
    EXPECT_FALSE(outcome.ok()) << c.command;
    EXPECT_EQ(outcome.error(), c.error) << c.command << " " << c.args.dump();
  }
  // Here `settings` is an object, so it passes the type check and fails on its content. Only the
  // start of the text is compared: rfind with position 0 returns 0 exactly when the text begins
  // with the prefix.
  Outcome bad_settings = call("save_settings", Json{{"settings", Json{{"servers", 3}}}});
  EXPECT_EQ(bad_settings.error().rfind("Argument `settings` is not valid settings: ", 0), 0u);
}

TEST_F(DispatcherConcurrency, TailMayBeMissingOrNullOrAnyThirtyTwoBitValue) {
  // Each call gets past the bridge and reaches the command's own checks.
  std::vector<Json> calls = {Json{{"serverId", "x"}, {"name", "n"}}};
  // Covers null, both ends of the range (0 and 4294967295) and a value between them.
  for (const Json& tail : {Json(nullptr), Json(0), Json(7000), Json(4294967295ULL)}) {
    calls.push_back(Json{{"serverId", "x"}, {"name", "n"}, {"tail", tail}});
  }
  for (const Json& args : calls) {
    // A rejected `tail` would give its own message instead, so this text shows that the value was
    // accepted.
    EXPECT_EQ(call("container_logs", args).error(), "Invalid server id.") << args.dump();
  }
}

TEST_F(DispatcherConcurrency, InlineCommandsAnswerBeforeDispatchReturns) {
  Dispatcher dispatcher(*state_, pool_.get_executor());
  // A plain bool is enough because the callback runs on this thread; a reply from the pool would
  // make the read below a race.
  bool answered = false;
  dispatcher.dispatch("platform_info", Json::object(), [&](Outcome o) {
    answered = true;
    EXPECT_TRUE(o.ok());
    EXPECT_EQ(o.value()["os"], "linux");
    EXPECT_EQ(o.value()["configPath"], (dir_ / "servers.json").string());
  });
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vantorel
