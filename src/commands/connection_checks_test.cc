// test_connection and check_docker on the real `sh` (fake `docker`
// programs reached through a login profile, as a user's own would be), on
// the real test sshd, and end to end through the headless tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/commands.h"
#include "support/headless_client.h"
#include "support/call_command.h"
#include "support/run_task.h"
#include "support/scripted_runner.h"
#include "support/test_services.h"
#include "util/text.h"

namespace vantorel {
namespace {

using testing::call_command;
using testing::run_task;

// Runs the commands through the real login shell of a fake home. A test changes `settings_` or the
// home's profile first and calls `connection()` or `docker()` after that, because the first of
// these calls builds the state from `settings_`.
class ConnectionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.servers = {local_};
    settings_.selected_server_id = local_.id;
  }
  // The state is made on first use, after a test has added its servers.
  AppState& state() {
    if (!state_) {
      // The Linux profile is named outright, so the local server is treated as a Docker machine
      // whatever system the tests run on.
      state_ = std::make_unique<AppState>(config_.path(), settings_,
                                          RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)));
    }
    return *state_;
  }
  // Goes by command name and server id, as the page does, so the id is looked up again in the
  // state's settings. A server that was not in `settings_` when the state was made gives "Server
  // not found".
  Outcome connection(const Server& server) { return call_command(state(), "test_connection", testing::server_args(server.id.to_string())); }
  Outcome docker(const Server& server) { return call_command(state(), "check_docker", testing::server_args(server.id.to_string())); }

  // Members are destroyed in reverse order: the state goes first, while its config folder and the
  // fake home still exist. Keep `state_` last.
  testing::FakeHome home_;
  testing::TempDir config_{"vantorel-config"};
  Server local_ = testing::local_test_server();
  Settings settings_;
  std::unique_ptr<AppState> state_;
};

TEST_F(ConnectionChecks, LocalConnection) {
  Outcome outcome = connection(local_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), testing::check_reply_json(true, "Connected to this computer"));
  // The exact text is checked as well, which pins the compact form and `ok` ahead of `message`.
  EXPECT_EQ(outcome.value().dump(), R"({"ok":true,"message":"Connected to this computer"})");
}

// The profile runs before the script in the same login shell, so one profile line is enough to
// play a banner, a failing shell or a silent one.
TEST_F(ConnectionChecks, ConnectionByWhatTheLoginShellDoes) {
  struct Case {
    std::string label, profile;
    Json expected;
  };
  // The EXIT trap fires after the marker is printed and turns the status into 4, which
  // `connection_reply` does not look at. A plain `exit 1` in the profile ends the shell before the
  // script starts, so no marker appears. The denied case writes to stderr, so it also shows that
  // stderr is part of the run's output.
  std::vector<Case> cases = {
      {"a banner before the marker still passes", "echo 'Welcome to gpu1'; echo 'Last login: never' >&2",
       testing::check_reply_json(true, "Connected to this computer")},
      {"marker printed, shell exits non-zero", "trap 'exit 4' EXIT", testing::check_reply_json(true, "Connected to this computer")},
      {"no marker: the shell's complaint, trimmed", "echo '  sh: cannot start: denied  ' >&2; exit 1",
       testing::check_reply_json(false, "sh: cannot start: denied")},
      {"no marker, no output", "exit 1", testing::check_reply_json(false, "Connection test failed")},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one profile line from reaching the next. The state is made in
    // the first round and reused.
    testing::FakeHome home;
    home.add_profile_line(c.profile);
    Outcome outcome = connection(local_);
    // Even the failing cases must be successful outcomes: the failure is `ok` false inside the
    // value.
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error();
    EXPECT_EQ(outcome.value(), c.expected) << c.label;
  }
}

// The wording of every answer the engine may give, from a scripted server:
// the command's branching needs no process.
TEST(ConnectionChecksScripted, DockerByWhatTheProgramSays) {
  struct Case {
    std::string label, output;
    int exit_status;
    Json expected;
  };
  const std::string down =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  // A version needs status 0 and one line after trimming: "\n  20.10.24 \n\n" trims to "20.10.24"
  // and passes, while the line feed inside "24.0.7\nWARNING..." makes that a failure. The last
  // case fails on its status alone. A sentence said twice by the engine is expected once in the
  // message.
  std::vector<Case> cases = {
      {"version and a line feed", "24.0.7\n", 0, testing::check_reply_json(true, "Docker 24.0.7")},
      {"version padded with white space", "\n  20.10.24 \n\n", 0, testing::check_reply_json(true, "Docker 20.10.24")},
      {"warning around the version is a failure shown whole", "24.0.7\nWARNING: No swap limit support\n", 0,
       testing::check_reply_json(false, "24.0.7\nWARNING: No swap limit support")},
      {"status 0, no output", "", 0, testing::check_reply_json(false, "Docker is not available.")},
      {"failure with no output", "", 1, testing::check_reply_json(false, "Docker is not available.")},
      {"daemon down", down + "\n", 1, testing::check_reply_json(false, down)},
      {"daemon down, said twice", down + "\n" + down + "\n", 1, testing::check_reply_json(false, down)},
      {"a version on status 1 is no success", "24.0.7\n", 1, testing::check_reply_json(false, "24.0.7")},
  };
  for (const auto& c : cases) {
    // Config folder, runner and state are new in each round, so the engine is looked for again and
    // the script count below starts from zero.
    testing::TempDir config("vantorel-config");
    Server server = testing::local_test_server();
    auto runner = std::make_shared<testing::ScriptedRunner>();
    // The first answer is for the search for an engine and settles it on Docker; the second plays
    // the version query under test.
    runner->answer("command -v podman", "docker\n").answer("docker info", c.output, c.exit_status);
    auto state = testing::scripted_state(config.path(), server, runner);
    Outcome outcome = call_command(*state, "check_docker", testing::server_args(server.id.to_string()));
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error();
    EXPECT_EQ(outcome.value(), c.expected) << c.label;
    // The arguments arrive as one template.
    ASSERT_EQ(runner->scripts().size(), 2u) << c.label;
    // Entry 0 is the search for the engine, so the version query is entry 1.
    EXPECT_EQ(runner->scripts()[1], "docker info --format '{{.ServerVersion}}'") << c.label;
  }
}

TEST_F(ConnectionChecks, DockerNotInstalledShowsTheShellsLine) {
  // The profile leaves a PATH on which no docker can be found.
  home_.add_profile_line("PATH=/nonexistent-vantorel-bin");
  // The profile line has to be in place before this call starts the shell.
  Outcome outcome = docker(local_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome.value()["ok"].get<bool>());
  std::string message = outcome.value()["message"];
  // Two fragments are checked instead of the whole line, because shells word a missing command
  // differently.
  EXPECT_TRUE(contains(message, "docker")) << message;
  EXPECT_TRUE(contains(message, "not found")) << message;
}

// Here the command itself fails, with `error()` set, unlike a failed check, which is a normal
// reply with `ok` false.
TEST_F(ConnectionChecks, UnresolvableServerFailsTheCommand) {
  auto& s = state();
  // Text that is no uuid and an empty id are refused with the same words, before any server is
  // looked for.
  EXPECT_EQ(call_command(s, "test_connection", testing::server_args("not-a-uuid")).error(), "Invalid server id.");
  EXPECT_EQ(call_command(s, "check_docker", testing::server_args("")).error(), "Invalid server id.");
  // A fresh random id is well formed but belongs to no server in the settings, which gives the
  // other error.
  std::string unknown = Uuid::random_v4().to_string();
  EXPECT_EQ(call_command(s, "test_connection", testing::server_args(unknown)).error(), "Server not found. Add one in Settings.");
  EXPECT_EQ(call_command(s, "check_docker", testing::server_args(unknown)).error(), "Server not found. Add one in Settings.");
  // Any accepted id form finds the server.
  std::string upper = to_lower_ascii(local_.id.to_string());
  // `toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Capitals and surrounding braces are both accepted, and the id still finds the server stored in
  // its usual form.
  EXPECT_TRUE(call_command(s, "test_connection", testing::server_args("{" + upper + "}")).ok());
}

TEST_F(ConnectionChecks, RemoteChecksThroughTheTestSshd) {
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  Server remote = testing::test_ssh_server(ssh);
  Server refused = testing::test_ssh_server(ssh);
  // The copy needs an id of its own, since commands find a server by id and two entries would
  // otherwise share one.
  refused.id = Uuid::random_v4();
  refused.hostname = "127.0.0.1";
  refused.port = 1;  // privileged and unused on loopback: refused at once
  // Both servers are added before the first `connection()` below, which builds the state.
  settings_.servers.push_back(remote);
  settings_.servers.push_back(refused);

  EXPECT_EQ(connection(remote).value(), testing::check_reply_json(true, "Connected"));
  Json failed = connection(refused).value();
  EXPECT_FALSE(failed["ok"].get<bool>());
  // ssh's own complaint is the run's output, and without the marker it becomes the message.
  EXPECT_TRUE(contains(failed["message"].get<std::string>(), "Connection refused")) << failed.dump();

  Json docker_reply = docker(remote).value();
  if (std::getenv("VANTOREL_TEST_DOCKER_HOST")) {
    // The sshd hands remote commands the test engine's DOCKER_HOST.
    EXPECT_TRUE(docker_reply["ok"].get<bool>()) << docker_reply.dump();
    EXPECT_TRUE(docker_reply["message"].get<std::string>().starts_with("Docker ")) << docker_reply.dump();
  } else {
    // Without a test engine the answer depends on the machine behind the sshd, so it is enough
    // that there is some message.
    EXPECT_FALSE(docker_reply["message"].get<std::string>().empty());
  }
}

// The headless tool: the same commands through the command table, several
// calls in flight at once, one of them running into check_docker's limit.
TEST(ConnectionChecksConcurrency, EndToEnd) {
  testing::TempDir config("vantorel-config");
  testing::TempDir home("vantorel-home");
  auto fake_bin = home.path() / "fake-bin";
  std::filesystem::create_directory(fake_bin);
  {
    // Both streams close at the end of this block, so the profile and the fake are complete on
    // disk before the tool starts a shell.
    std::ofstream profile(home.path() / ".profile");
    profile << "PATH='" << fake_bin.string() << "':\"$PATH\"; export PATH\n";
    // One fake for every case: the first word of the marker file picks it.
    std::ofstream docker(fake_bin / "docker");
    // The mode file is read anew on each run, so the test switches behaviour by rewriting that
    // file and not the program. `exec` turns the fake itself into the sleep, leaving no shell
    // waiting around it.
    docker << "#!/bin/sh\n"
              "case \"$(cat \"$HOME/docker-mode\")\" in\n"
              "  slow) exec sleep 40 ;;\n"
              "  *) echo 24.0.7 ;;\n"
              "esac\n";
  }
  // A stream creates a file without execute permission, and the shell would not run the fake
  // without it.
  std::filesystem::permissions(fake_bin / "docker", std::filesystem::perms::owner_all);
  Settings settings;
  Server local = testing::local_test_server();
  settings.servers = {local};
  settings.selected_server_id = local.id;
  // The sshd is optional: without it the remote request is left out, unless the run demands all
  // services, in which case the test fails.
  auto ssh = testing::test_ssh_from_env();
  Server remote;
  if (ssh) {
    remote = testing::test_ssh_server(*ssh);
    settings.servers.push_back(remote);
  } else if (testing::services_required()) {
    FAIL() << testing::missing_service_message("sshd");
  }
  // `write_settings` hands back a value when it fails, so an empty result is the good one.
  ASSERT_FALSE(write_settings(config.path(), settings).has_value());

  testing::HeadlessOptions options;
  options.config_dir = config.path();
  options.env["HOME"] = home.path().string();
  if (ssh) options.env["PATH"] = testing::path_with_ssh_wrapper(*ssh, std::getenv("PATH"));
  std::string id = local.id.to_string();
  // Two good calls, one malformed id and one call with no `serverId` at all. For the last, the
  // check below asks for an error but leaves its wording open.
  std::vector<Json> requests = {
      {{"id", 1}, {"command", "test_connection"}, {"args", {{"serverId", id}}}},
      {{"id", 2}, {"command", "check_docker"}, {"args", {{"serverId", id}}}},
      {{"id", 3}, {"command", "check_docker"}, {"args", {{"serverId", "nope"}}}},
      {{"id", 4}, {"command", "test_connection"}, {"args", Json::object()}},
  };
  if (ssh) {
    requests.push_back(
        {{"id", 5}, {"command", "test_connection"}, {"args", {{"serverId", remote.id.to_string()}}}});
  }

  {
    // The temporary stream closes at the end of the statement, so the mode is on disk before the
    // tool runs.
    std::ofstream(home.path() / "docker-mode") << "fast\n";
  }
  // The calls run side by side and may finish in any order, so replies are looked up by id.
  auto replies = testing::run_headless(options, requests);
  EXPECT_EQ(testing::reply_with_id(replies, 1), (Json{{"id", 1}, {"ok", testing::check_reply_json(true, "Connected to this computer")}}));
  EXPECT_EQ(testing::reply_with_id(replies, 2), (Json{{"id", 2}, {"ok", testing::check_reply_json(true, "Docker 24.0.7")}}));
  EXPECT_EQ(testing::reply_with_id(replies, 3), (Json{{"id", 3}, {"error", "Invalid server id."}}));
  EXPECT_TRUE(testing::reply_with_id(replies, 4).contains("error")) << testing::reply_with_id(replies, 4);
  if (ssh) {
    EXPECT_EQ(testing::reply_with_id(replies, 5), (Json{{"id", 5}, {"ok", testing::check_reply_json(true, "Connected")}}));
  }

  // A docker that never answers: the 20-second limit ends it, and the
  // connection check beside it answers meanwhile.
  {
    std::ofstream(home.path() / "docker-mode") << "slow\n";
  }
  // The cap stands in for the check's own 20 s limit, so the test does not
  // wait it out.
  options.extra_args.push_back("--time-limit-cap-s");
  // The value belongs to the option pushed just before it, so the two must stay together and in
  // this order.
  options.extra_args.push_back("3");
  auto started = std::chrono::steady_clock::now();
  // The slow Docker check is sent first and the connection check second. The replies come back the
  // other way round, which shows that the slow call does not hold up the quick one.
  replies = testing::run_headless(options, {requests[1], requests[0]});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (Json{{"id", 1}, {"ok", testing::check_reply_json(true, "Connected to this computer")}}));
  // The time-out text is the run's output, which `docker_reply` passes on as the reason.
  EXPECT_EQ(replies[1], (Json{{"id", 2}, {"ok", testing::check_reply_json(false, "Local command timed out")}}));
  // Ending sooner than the 3-second cap would mean that something other than the limit stopped the
  // check.
  EXPECT_GE(elapsed, std::chrono::seconds(3));
  EXPECT_LT(elapsed, std::chrono::seconds(38));  // before the fake's own 40 s
}

}  // namespace
}  // namespace vantorel
