// Following logs on the test Docker engine, through the local shell and
// through the test sshd. Containers get unique names: the engine is shared.
#include <unistd.h>

#include <chrono>
#include <random>
#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using testing::ModelFixture;
using testing::TestDocker;

using testing::unique_name;

// Each test creates its own containers on the shared engine and reads their logs back through
// follow_logs, once through the local shell (parameter false) and once through sshd (true). SetUp
// picks the engine and the server, create registers a container for removal, and poll wraps follow
// for replies that must succeed. Cursors pass from one reply to the next call just as a page would
// pass them.
class FollowLogs : public ::testing::TestWithParam<bool> {
 protected:
  // A missing service fails the test where services are required and skips it elsewhere. Either
  // way SetUp returns early with fixture_ still null and names_ empty, which TearDown copes with,
  // since GoogleTest runs it even then.
  void SetUp() override {
    auto engine = testing::test_docker_from_env();
    if (!engine) {
      if (testing::services_required()) FAIL() << testing::missing_service_message("Docker engine");
      GTEST_SKIP() << testing::missing_service_message("Docker engine");
    }
    engine_ = *engine;
    if (GetParam()) {
      auto ssh = testing::test_ssh_from_env();
      if (!ssh) {
        if (testing::services_required()) FAIL() << testing::missing_service_message("sshd");
        GTEST_SKIP() << testing::missing_service_message("sshd");
      }
      testing::use_ssh_wrapper(*ssh);
      fixture_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), testing::test_ssh_server(*ssh));
    } else {
      fixture_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), testing::local_test_server());
      fixture_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(engine_.host));
    }
  }
  void TearDown() override {
    // The result is ignored on purpose: a test may already have removed its container. The -f also
    // takes down one that is still running.
    for (const auto& name : names_) docker("rm -f " + name);
    fixture_.reset();
  }

  testing::ShellResult docker(const std::string& args) {
    return testing::shell("DOCKER_HOST=" + shell_quote(engine_.host) + " docker " + args);
  }
  // A stand-in container that runs `script` with the image's shell.
  std::string create(std::string_view purpose, const std::string& script) {
    std::string name = unique_name(purpose);
    // Registered before the create command runs, so TearDown also covers a create that fails
    // halfway. The container is only created, not started, which lets a test take a cursor before
    // the first line exists.
    names_.push_back(name);
    auto created = docker("create --name " + name + " --entrypoint /bin/sh " + engine_.image + " -c " +
                          shell_quote(script));
    EXPECT_EQ(created.status, 0) << created.output;
    return name;
  }
  Outcome follow(const std::string& name, std::optional<std::string> since, std::optional<std::uint32_t> tail = {}) {
    return fixture_->run(follow_logs(fixture_->state(), fixture_->server_id(), name, std::move(since), tail));
  }
  // The reply of a poll that must succeed, with its keys in order.
  Json poll(const std::string& name, std::optional<std::string> since, std::optional<std::uint32_t> tail = {}) {
    Outcome out = follow(name, std::move(since), tail);
    if (!out.ok()) {
      ADD_FAILURE() << out.error();
      // A reply of the usual shape lets the caller go on indexing it after the failure is
      // recorded, and running=false ends a polling loop.
      return Json{{"lines", ""}, {"cursor", ""}, {"running", false}};
    }
    std::vector<std::string> keys;
    for (const auto& item : out.value().items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"lines", "cursor", "running"}));
    return out.value();
  }

  TestDocker engine_;
  std::unique_ptr<ModelFixture> fixture_;
  std::vector<std::string> names_;
};

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, FollowLogs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

// Both ends are included: numbered(1, 3) gives "1\n2\n3\n".
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_P(FollowLogs, PollsEvery300msJoinToEveryLineOnce) {
  // Odd lines on stdout, even ones on stderr: both streams, merged.
  const std::string name = create("follow", R"(i=1; while [ $i -le 100 ]; do
      if [ $((i % 2)) -eq 0 ]; then echo $i >&2; else echo $i; fi; i=$((i+1)); sleep 0.05; done)");
  ASSERT_EQ(docker("start " + name).status, 0);
  Json reply = poll(name, std::nullopt);
  std::string seen = reply["lines"];
  // The script sleeps 100 times 0.05 s, about 5 s in all, while 100 polls with 300 ms pauses allow
  // at least 30 s, so the bound only stops a container that never ends.
  for (int polls = 0; polls < 100; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken from the previous reply, so one more poll follows the first reply that says the
    // container has stopped; it picks up whatever that reply did not yet hold.
    const bool was_running = reply["running"];
    reply = poll(name, reply["cursor"].get<std::string>());
    seen += reply["lines"].get<std::string>();
    if (!was_running) break;
  }
  EXPECT_EQ(reply["running"], false);
  // Every line once, each stream in its own order. Across the two streams
  // the engine stamps lines as its copiers get them: on a loaded machine a
  // line of one stream can be stamped after a later line of the other.
  std::vector<int> odd, even, all;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    int n = std::atoi(line.c_str());
    all.push_back(n);
    (n % 2 ? odd : even).push_back(n);
  }
  EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end())) << seen;
  EXPECT_TRUE(std::is_sorted(even.begin(), even.end())) << seen;
  std::sort(all.begin(), all.end());
  std::string sorted;
  for (int n : all) sorted += std::to_string(n) + "\n";
  // Sorting took out the order between the streams, so a difference here means a line was lost or
  // came twice.
  EXPECT_EQ(sorted, numbered(1, 100));
}

TEST_P(FollowLogs, ABacklogComesInRepliesOf10000Lines) {
  const std::string name = create("backlog", "i=1; while [ $i -le 12345 ]; do echo $i; i=$((i+1)); done");
  // Followed from before its first line: the cursor marks the log's start.
  Json empty = poll(name, std::nullopt, 5);
  EXPECT_EQ(empty["lines"], "");
  EXPECT_EQ(empty["running"], false);
  // With -a the command stays attached until the container exits, so the whole log is written
  // before the next poll.
  ASSERT_EQ(docker("start -a " + name).status, 0);

  Json first = poll(name, empty["cursor"].get<std::string>());
  EXPECT_EQ(first["lines"], numbered(1, 10000));
  Json second = poll(name, first["cursor"].get<std::string>());
  // 12345 lines less the first 10000 leave 2345, from 10001 on. A further poll finds nothing new
  // and must return the cursor unchanged.
  EXPECT_EQ(second["lines"], numbered(10001, 12345));
  Json third = poll(name, second["cursor"].get<std::string>());
  EXPECT_EQ(third["lines"], "");
  EXPECT_EQ(third["cursor"], second["cursor"]);

  // Without a cursor: the tail, clamped to 1..10000.
  EXPECT_EQ(poll(name, std::nullopt, 0)["lines"], "12345\n");
  EXPECT_EQ(poll(name, std::nullopt, 3)["lines"], numbered(12343, 12345));
  // With no tail given the reply holds 200 lines: 12345 - 200 + 1 = 12146.
  EXPECT_EQ(poll(name, std::nullopt)["lines"], numbered(12146, 12345));
  // The count still fits 32 bits and is cut to 10000, so the first line is 12345 - 10000 + 1 =
  // 2346.
  EXPECT_EQ(poll(name, std::nullopt, 4000000000u)["lines"], numbered(2346, 12345));
}

TEST_P(FollowLogs, TextComesAsWrittenWithInvalidBytesReplaced) {
  // The raw string leaves the escapes to the shell's printf. \377 is the byte 0xFF, which never
  // occurs in UTF-8 and comes back as U+FFFD (EF BF BD); the unfinished last line gains a line
  // feed.
  const std::string name = create("text", R"(printf '<b>&amp;</b>  \n\nbad \377 byte\nno line feed')");
  ASSERT_EQ(docker("start -a " + name).status, 0);
  EXPECT_EQ(poll(name, std::nullopt)["lines"], "<b>&amp;</b>  \n\nbad \xEF\xBF\xBD byte\nno line feed\n");
}

TEST_P(FollowLogs, Failures) {
  const std::string a = create("a", "echo a");
  const std::string b = create("b", "echo b");
  ASSERT_EQ(docker("start -a " + a).status, 0);
  const std::string cursor_of_a = poll(a, std::nullopt)["cursor"];

  // A cursor is tied to the container it came from, so one taken from a is refused for b.
  EXPECT_EQ(ModelFixture::text(follow(b, cursor_of_a)), "ERROR: This log position belongs to another container.");
  for (const char* bad : {"", "-a", "a b", "a;b", "x'y"}) {
    EXPECT_EQ(ModelFixture::text(follow(bad, std::nullopt)), "ERROR: No container selected.") << bad;
  }
  // An empty string is still a cursor that was given, so it is refused and not treated as a first
  // poll without one.
  for (const char* bad : {"", "nonsense", "v1;abc;2026-01-02T03:04:05Z;x"}) {
    EXPECT_EQ(ModelFixture::text(follow(a, bad)), "ERROR: This log position is not valid.") << bad;
  }

  ASSERT_EQ(docker("rm " + a).status, 0);
  const std::string gone = ModelFixture::text(follow(a, cursor_of_a));
  // The cursor is well formed here, so the script does run, and the engine's own message follows
  // the fixed prefix.
  EXPECT_EQ(gone, "ERROR: Failed to load logs. Error response from daemon: No such container: " + a) << gone;
}

}  // namespace
}  // namespace vantorel
