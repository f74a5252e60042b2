// The container commands against the test Docker engine, through the local
// shell and through the test sshd, plus recorded-output fakes for what a
// real engine cannot show. The engine is shared with other test processes:
// every container here has a unique name, and assertions look only at ours.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "models/model_check.h"
#include "commands/model_test_fixture.h"
#include "support/run_task.h"
#include "support/scripted_runner.h"
#include "docker/container_listing.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using testing::ModelFixture;
using testing::shell;
using testing::TestDocker;

using testing::unique_name;

// Plain `docker` against the test engine, for arranging and inspecting.
testing::ShellResult docker(const TestDocker& engine, const std::string& args) {
  // The variable is set for this one command and leaves the test's own environment alone. `args`
  // goes to the shell as written, so it can hold several words and callers must quote what needs
  // it.
  return shell("DOCKER_HOST=" + shell_quote(engine.host) + " docker " + args);
}

// Removes the named containers at the end of a test, whatever happened.
class Containers {
 public:
  // Keeps a reference, so the engine description must outlive this object; in the fixture
  // `engine_` is declared ahead of `containers_`.
  explicit Containers(const TestDocker& engine) : engine_(engine) {}
  ~Containers() {
    // `rm -f` also takes running containers. Its status is ignored, so a container the test has
    // already removed does no harm.
    for (const auto& name : names_) docker(engine_, "rm -f " + shell_quote(name));
  }
  // Creates the container without starting it and returns its name. `options` come before the
  // image and are Docker's; `args` come after it and go to the program inside.
  std::string create(std::string_view purpose, const std::string& options, const std::string& args = "") {
    std::string name = unique_name(purpose);
    // Recorded before Docker is asked, so a name is cleaned up even when its creation reports a
    // failure.
    names_.push_back(name);
    auto created = docker(engine_, "create --name " + name + " " + options + " " + engine_.image + " " + args);
    EXPECT_EQ(created.status, 0) << created.output;
    return name;
  }

 private:
  const TestDocker& engine_;
  std::vector<std::string> names_;
};

// Returns a pointer into `list`, or null when the name is absent. It is good only while that list
// lives and is not changed.
const Json* find_container(const Json& list, const std::string& name) {
  for (const auto& item : list) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

// Waits (bounded) until the container has logged `text`.
bool wait_for_log(const TestDocker& engine, const std::string& name, std::string_view text) {
  // At most 100 tries with 50 ms between them: about 5 seconds, plus the time the docker calls
  // take.
  for (int i = 0; i < 100; ++i) {
    if (docker(engine, "logs " + name).output.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The same tests run with "This Computer" (local `sh -lc`, DOCKER_HOST from
// the fake home's .profile) and with a remote server behind the test sshd
// (DOCKER_HOST set by the sshd's SetEnv).
class RealEngine : public ::testing::TestWithParam<bool> {
 protected:
  // A missing service fails the test when services are required and skips it otherwise. Either way
  // SetUp returns early, with `fixture_` and `containers_` still null.
  void SetUp() override {
    auto engine = testing::test_docker_from_env();
    if (!engine) {
      if (testing::services_required()) FAIL() << testing::missing_service_message("Docker engine");
      GTEST_SKIP() << testing::missing_service_message("Docker engine");
    }
    engine_ = *engine;
    if (remote()) {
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
    containers_ = std::make_unique<Containers>(engine_);
  }
  void TearDown() override {
    // googletest also calls TearDown after a skipped or failed SetUp, and resetting an empty
    // pointer does nothing. The containers go first, while the rest of the fixture still stands.
    containers_.reset();
    fixture_.reset();
  }
  bool remote() const { return GetParam(); }

  // On failure it records the error and returns an empty array, so callers can go on searching
  // without touching a value that is not there.
  Json listing() {
    Outcome out = fixture_->run(list_containers(fixture_->state(), fixture_->server_id()));
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? out.value() : Json::array();
  }
  // Gives the reply as plain text; a failed outcome comes back with "ERROR: " in front, which the
  // tests compare against.
  std::string action(const std::string& name, const std::string& verb) {
    return ModelFixture::text(fixture_->run(container_action(fixture_->state(), fixture_->server_id(), name, verb)));
  }

  TestDocker engine_;
  std::unique_ptr<ModelFixture> fixture_;
  std::unique_ptr<Containers> containers_;
};

// The parameter is what `remote()` returns. The names show up in the test's own, as in
// `LocalAndRemote/RealEngine.Logs/Remote`.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, RealEngine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST_P(RealEngine, ListsRealContainers) {
  testing::TempDir models("vantorel-models");
  const std::string source = models.path().string();
  // Served names are unique too: other processes may be serving models.
  const std::string qwen = unique_name("Qwen");
  const std::string llama = unique_name("Llama");
  // Two host ports lead to the same container port, one on all addresses and one on loopback, and
  // both must be listed. The served name is a separate word here, while the `eq` container below
  // joins it with an equals sign.
  std::string published = containers_->create(
      "pub", "-p 18001:8000 -p 127.0.0.1:18002:8000 -v " + source + ":/model -v " + source + "/cache:/cache",
      "--model /model --served-model-name " + qwen + " --max-model-len 4096");
  // Names no served model, so its `servedModelName` has to be null. It is the one container
  // started before the listing.
  std::string plain = containers_->create("plain", "", "--model /model");
  std::string eq_form = containers_->create("eq", "", "--served-model-name=" + llama);
  ASSERT_EQ(docker(engine_, "start " + plain).status, 0);

  Json list = listing();
  const Json* pub = find_container(list, published);
  const Json* run = find_container(list, plain);
  const Json* eq = find_container(list, eq_form);
  // Stops here if one is missing, because the pointers are read below.
  ASSERT_TRUE(pub && run && eq) << list.dump(1);

  EXPECT_EQ((*pub)["running"], false);
  // Docker's status for a container that was never started.
  EXPECT_EQ((*pub)["status"], "Created");
  EXPECT_EQ((*pub)["image"], engine_.image);
  auto ports = (*pub)["hostPorts"].get<std::vector<int>>();
  std::sort(ports.begin(), ports.end());  // Docker prints the bindings in map order
  EXPECT_EQ(ports, (std::vector<int>{18001, 18002}));
  auto mounts = (*pub)["mounts"].get<std::vector<std::vector<std::string>>>();
  // Sorted like the ports, so the comparison does not depend on the order listed. The plain folder
  // comes before its own `/cache` subfolder.
  std::sort(mounts.begin(), mounts.end());
  EXPECT_EQ(mounts, (std::vector<std::vector<std::string>>{{source, "/model"}, {source + "/cache", "/cache"}}));
  EXPECT_EQ((*pub)["servedModelName"], qwen);

  EXPECT_EQ((*run)["running"], true);
  EXPECT_TRUE((*run)["status"].get<std::string>().starts_with("Up")) << (*run)["status"];
  // No ports and no mounts are empty arrays, while a missing served name is null.
  EXPECT_EQ((*run)["hostPorts"], Json::array());
  EXPECT_EQ((*run)["mounts"], Json::array());
  EXPECT_EQ((*run)["servedModelName"], nullptr);
  EXPECT_EQ((*eq)["servedModelName"], llama);

  // Running containers come first.
  bool seen_stopped = false;
  for (const auto& item : list) {
    // Once a stopped container has been seen, no running one may follow. This holds for the whole
    // list, containers of other processes included.
    if (!item["running"].get<bool>()) seen_stopped = true;
    EXPECT_FALSE(seen_stopped && item["running"].get<bool>()) << list.dump(1);
  }

  // The model check counts the running container only when it names a model.
  Outcome check = fixture_->run(check_model(fixture_->state(), fixture_->server_id()));
  ASSERT_TRUE(check.ok()) << check.error();
  // The container that serves this name was created but never started, so the name must not be in
  // the message.
  EXPECT_EQ(check.value()["message"].get<std::string>().find(qwen), std::string::npos);
  ASSERT_EQ(docker(engine_, "start " + eq_form).status, 0);
  check = fixture_->run(check_model(fixture_->state(), fixture_->server_id()));
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check.value()["ok"], true);
  // Looks for the name inside the message instead of comparing it whole, since other processes may
  // be serving models on the same engine.
  EXPECT_NE(check.value()["message"].get<std::string>().find(llama), std::string::npos) << check.value();
}

TEST_P(RealEngine, StartStopRestartRemove) {
  std::string name = containers_->create("life", "-v /tmp:/model", "--model /model --served-model-name M");

  EXPECT_EQ(action(name, "start"), "Started " + name + ".");
  Json list = listing();
  ASSERT_TRUE(find_container(list, name));
  EXPECT_EQ((*find_container(list, name))["running"], true);
  EXPECT_EQ(action(name, "restart"), "Restarted " + name + ".");

  // The script is a plain `docker rm` without force, so the engine refuses a running container.
  // The reply carries the exit code and the engine's own words.
  std::string refused = action(name, "remove");
  EXPECT_TRUE(refused.starts_with("ERROR: Failed to remove container (exit code 1): Error response from daemon: "))
      << refused;
  EXPECT_NE(refused.find("You cannot remove a running container"), std::string::npos) << refused;

  EXPECT_EQ(action(name, "stop"), "Stopped " + name + ".");
  list = listing();
  const Json* stopped = find_container(list, name);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  // The program in the test image ends with status 0 when it is stopped, and the listing shows
  // that status.
  EXPECT_TRUE((*stopped)["status"].get<std::string>().starts_with("Exited (0)")) << (*stopped)["status"];

  EXPECT_EQ(action(name, "remove"), "Removed " + name + ".");
  // The list is a temporary that ends with this statement; the pointer is compared here and not
  // kept.
  EXPECT_EQ(find_container(listing(), name), nullptr);
  // The container is gone by now, so the engine's error has to come through with its exit code.
  std::string again = action(name, "stop");
  EXPECT_TRUE(again.starts_with("ERROR: Failed to stop container (exit code 1): ")) << again;
  EXPECT_NE(again.find("No such container"), std::string::npos) << again;
}

TEST_P(RealEngine, Logs) {
  std::string name = containers_->create("logs", "", "--model /model --served-model-name Qwen");
  auto logs = [&](std::optional<std::uint32_t> tail) {
    return ModelFixture::text(fixture_->run(container_logs(fixture_->state(), fixture_->server_id(), name, tail)));
  };
  EXPECT_EQ(logs(std::nullopt), "No logs yet.");  // created, never started

  ASSERT_EQ(docker(engine_, "start " + name).status, 0);
  // `docker start` can return before the program has printed anything, so the test waits for the
  // last expected line before it reads the log.
  ASSERT_TRUE(wait_for_log(engine_, name, "serving Qwen"));
  // Both lines come back unaltered, including the final line feed.
  EXPECT_EQ(logs(200), "loading model from /model\nserving Qwen on port 8000\n");

  // A unique name that was never created: the naming rule lets it pass, and the engine is the one
  // to refuse it.
  std::string missing = ModelFixture::text(
      fixture_->run(container_logs(fixture_->state(), fixture_->server_id(), unique_name("absent"), std::nullopt)));
  EXPECT_TRUE(missing.starts_with("ERROR: Failed to load logs. Error")) << missing;
  EXPECT_NE(missing.find("No such container"), std::string::npos) << missing;
}

TEST_P(RealEngine, GpuReportWithoutNvidiaSmi) {
  // No GPU tools on this machine: the shell's complaint is the whole story.
  Outcome out = fixture_->run(check_gpu(fixture_->state(), fixture_->server_id()));
  // A failed GPU query is still a successful outcome; the trouble shows in the `name`, `memory`
  // and `raw` fields.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["name"], "Unknown");
  EXPECT_EQ(out.value()["memory"], "GPU query failed");
  const std::string raw = out.value()["raw"].get<std::string>();
  // Fragments again, because the wording around them differs between shells.
  EXPECT_NE(raw.find("nvidia-smi"), std::string::npos) << raw;
  EXPECT_NE(raw.find("not found"), std::string::npos) << raw;
}

// "This Computer" with fakes on PATH (and DOCKER_HOST where a test wants it).
class FakeTools : public ::testing::Test {
 protected:
  // `record_` is built from the home inside `fixture_`, so `fixture_` must stay declared before
  // it.
  explicit FakeTools(HostProfile profile = HostProfile::for_os(HostOs::Linux))
      : fixture_(profile, testing::local_test_server()), record_(fixture_.home().home() / "calls") {}

  // A fake `docker` that records its arguments and then runs `body`.
  void fake_docker(const std::string& body) {
    // `$*` joins the arguments into one line, appended per call, and `body` then decides the
    // output and the exit status.
    fixture_.home().add_program("docker", "echo \"$*\" >> " + shell_quote(record_.string()) + "\n" + body);
  }
  // A file that was never written cannot be opened and reads as an empty string, which is how a
  // test sees that docker was not called.
  std::string calls() {
    std::ifstream in(record_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string run(Task<Outcome> task) { return ModelFixture::text(fixture_.run(std::move(task))); }
  AppState& state() { return fixture_.state(); }
  const std::string& id() { return fixture_.server_id(); }

  ModelFixture fixture_;
  std::filesystem::path record_;
};

TEST_F(FakeTools, BadNamesAndActionsRunNothing) {
  fake_docker("echo should-not-run");
  // Empty, a bad first character, blanks, shell characters, a line feed, a non-ASCII letter, and
  // 129 characters, one more than the rule allows.
  for (const std::string& bad : std::vector<std::string>{"", "-rm", "_x", ".x", "a b", "a;touch x", "it's", "a\n",
                                                        "$(id)", "a|b", "na\u00efve", std::string(129, 'a')}) {
    EXPECT_EQ(run(container_action(state(), id(), bad, "stop")), "ERROR: No container selected.") << bad;
    // With both name and verb wrong, the name is reported, since it is checked first.
    EXPECT_EQ(run(container_action(state(), id(), bad, "Start")), "ERROR: No container selected.") << bad;
    EXPECT_EQ(run(container_logs(state(), id(), bad, 100)), "ERROR: No container selected.") << bad;
  }
  // Verbs match exactly: a capital, a trailing blank and Docker's own word `rm` are all refused.
  for (std::string verb : {"Start", "rm", "kill", "", "stop "}) {
    EXPECT_EQ(run(container_action(state(), id(), "ok-name", verb)), "ERROR: Unknown action.") << verb;
  }
  // Has to come before the next call, whose name is valid and which does run the fake.
  EXPECT_EQ(calls(), "");
  // 128 characters is the longest name accepted.
  EXPECT_EQ(run(container_action(state(), id(), std::string(128, 'a'), "stop")), "Stopped " + std::string(128, 'a') + ".");
}

TEST_F(FakeTools, UnknownServer) {
  // Not a uuid, so it is refused as malformed; `other` is well formed but unknown and gets the
  // second message.
  EXPECT_EQ(run(list_containers(state(), "nope")), "ERROR: Invalid server id.");
  const std::string other = Uuid::random_v4().to_string();
  const std::string not_found = "ERROR: Server not found. Add one in Settings.";
  EXPECT_EQ(run(list_containers(state(), other)), not_found);
  EXPECT_EQ(run(container_action(state(), other, "a", "stop")), not_found);
  EXPECT_EQ(run(container_logs(state(), other, "a", std::nullopt)), not_found);
  EXPECT_EQ(run(check_model(state(), other)), not_found);
  EXPECT_EQ(run(check_gpu(state(), other)), not_found);
}

// Scripted server: the scripts the log and action commands send and how
// their replies are worded.
class ScriptedTools : public ::testing::Test {
 protected:
  // Answers the search for an engine with Docker, so the scripts that follow are Docker's.
  ScriptedTools() { runner_->answer("command -v podman", "docker\n"); }
  AppState& state() {
    // Made on first use, so a test can still change `profile_` or `runner_`. After
    // `state_.reset()` the next call builds a new state from their current values.
    if (!state_) state_ = testing::scripted_state(config_.path(), server_, runner_, profile_);
    return *state_;
  }
  std::string id() const { return server_.id.to_string(); }
  std::string run(Task<Outcome> task) {
    Outcome outcome = testing::run_task(std::move(task));
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    // Text replies are returned bare; objects and arrays come back as compact JSON, so one string
    // comparison covers both.
    return outcome.value().is_string() ? outcome.value().get<std::string>() : to_compact_json(outcome.value());
  }
  // Needs at least one script to have run, since `back()` on an empty list is undefined.
  std::string last_script() const { return runner_->scripts().back(); }

  testing::TempDir config_{"vantorel-config"};
  Server server_ = testing::local_test_server();
  HostProfile profile_ = HostProfile::for_os(HostOs::Linux);
  std::shared_ptr<testing::ScriptedRunner> runner_ = std::make_shared<testing::ScriptedRunner>();
  std::unique_ptr<AppState> state_;
};

TEST_F(ScriptedTools, ScriptsAndReplies) {
  // Answers have status 0 unless one is given; the 7 for restart has to turn up in the failure
  // text below.
  runner_->answer("docker logs", "first line\nlast line\n")
      .answer("docker restart", "boom: restart c1\n", 7)
      .answer("docker rm", "c1\n")
      .answer("docker start", "c1\n");
  struct Case {
    std::optional<std::uint32_t> tail;
    std::string lines;
  };
  // Missing gives 200. Values under 10 are raised to 10 and those over 5000 lowered to it, up to
  // the largest 32-bit number; 10, 777 and 5000 pass unchanged.
  for (const Case& c : std::vector<Case>{{std::nullopt, "200"}, {0, "10"}, {9, "10"}, {10, "10"}, {777, "777"},
                                         {5000, "5000"}, {7000, "5000"}, {4294967295u, "5000"}}) {
    // The log comes back as printed, final line feed included.
    EXPECT_EQ(run(container_logs(state(), id(), "c.1_x-y", c.tail)), "first line\nlast line\n");
    // `docker logs` replays a container's stderr on stderr, so `2>&1` is needed to get both
    // streams. The name is quoted even though the rule admits no shell characters.
    EXPECT_EQ(last_script(), "docker logs --tail " + c.lines + " " + shell_quote("c.1_x-y") + " 2>&1");
  }
  EXPECT_EQ(run(container_action(state(), id(), "c1", "restart")),
            "ERROR: Failed to restart container (exit code 7): boom: restart c1");
  EXPECT_EQ(run(container_action(state(), id(), "c1", "remove")), "Removed c1.");
  // The page's verb "remove" becomes Docker's `rm`.
  EXPECT_EQ(last_script(), "docker rm " + shell_quote("c1"));
  EXPECT_EQ(run(container_action(state(), id(), "c1", "start")), "Started c1.");
  EXPECT_EQ(last_script(), "docker start " + shell_quote("c1"));
}

TEST_F(FakeTools, BlankLogsAndOddListings) {
  // The inspect answer has a banner line and carriage returns, which must not show in the result.
  // Of the ports, the blank, `abc` and 70000 (above 65535) are dropped, leaving 8001. The mount
  // `a>b>c` splits at its first `>` into `a` and `b>c`, and `nope`, which has none, is dropped.
  // The last field contains a `|` of its own and must not be cut into further fields.
  fake_docker(R"(case "$1" in
  logs) printf '\n   \n\t\n' ;;
  ps) [ "$2" = "-aq" ] && echo 1 || printf 'odd|Up 1 second\r\n' ;;
  inspect) printf 'Welcome to the GPU box!\r\n//odd|true|img|8001,,abc,70000,|a>b>c;nope;|["sh","-c","x | y"]\r\n' ;;
esac)");
  // Blanks, tabs and line feeds trim to nothing, which with status 0 counts as an empty log.
  EXPECT_EQ(run(container_logs(state(), id(), "c1", std::nullopt)), "No logs yet.");
  // The status text comes from the `ps` answer and the other fields from `inspect`, joined by the
  // container's name.
  EXPECT_EQ(run(list_containers(state(), id())),
            R"([{"name":"odd","running":true,"status":"Up 1 second","image":"img","hostPorts":[8001],)"
            R"("mounts":[["a","b>c"]],"servedModelName":null}])");
}

TEST_F(FakeTools, DockerMissingOrFailing) {
  // Only the fake folder on PATH: no docker anywhere.
  fixture_.home().add_profile_line("PATH=" + shell_quote(fixture_.home().fake_bin().string()));
  EXPECT_EQ(run(list_containers(state(), id())), "ERROR: Docker is not available on this machine.");
  EXPECT_EQ(run(check_model(state(), id())), "ERROR: Docker is not available on this machine.");
  // An action does not get the fixed sentence: it passes on the shell's status 127, command not
  // found, with the shell's own text.
  std::string action = run(container_action(state(), id(), "c1", "start"));
  EXPECT_TRUE(action.starts_with("ERROR: Failed to start container (exit code 127): ")) << action;
  // The GPU check does not depend on Docker and still gives a normal reply.
  Json gpu = fixture_.run(check_gpu(state(), id())).value();
  EXPECT_EQ(gpu["name"], "Unknown");
}

TEST(UnreachableServer, ReportsTheSshFailure) {
  Server server;
  server.id = Uuid::random_v4();
  server.name = "gone";
  server.hostname = "127.0.0.1";
  server.port = 1;  // nothing listens there
  server.username = "nobody";
  ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
  auto run = [&](Task<Outcome> task) { return ModelFixture::text(fixture.run(std::move(task))); };
  // ssh's line is expected whole and trimmed, so the command's wording and the cause can both be
  // compared exactly.
  const std::string refused = "ssh: connect to host 127.0.0.1 port 1: Connection refused";
  EXPECT_EQ(run(list_containers(fixture.state(), fixture.server_id())), "ERROR: Failed to discover containers: " + refused);
  // 255 is the status ssh itself uses when it cannot connect.
  EXPECT_EQ(run(container_action(fixture.state(), fixture.server_id(), "c1", "stop")),
            "ERROR: Failed to stop container (exit code 255): " + refused);
  // The model check reads an incomplete listing as nothing running, while `list_containers` above
  // reports the same failure as an error.
  EXPECT_EQ(run(check_model(fixture.state(), fixture.server_id())), R"({"ok":false,"message":"No model container running"})");
  EXPECT_EQ(run(check_gpu(fixture.state(), fixture.server_id())),
            R"({"name":"Unknown","memory":"GPU query failed","raw":")" + refused + R"("})");
}

TEST_F(FakeTools, StoppedDaemonIsReportedAsDockerReportsIt) {
  // Points the docker client at a socket that does not exist, so the program is found but has no
  // engine to talk to.
  fixture_.home().add_profile_line("export DOCKER_HOST=unix://" + (fixture_.home().home() / "dead.sock").string());
  // Unlike a missing docker, this counts as a completed listing with no containers in it. The
  // action and the log command below do pass on the engine's message.
  EXPECT_EQ(run(list_containers(state(), id())), "[]");
  EXPECT_EQ(run(check_model(state(), id())), R"({"ok":false,"message":"No model container running"})");
  std::string action = run(container_action(state(), id(), "c1", "stop"));
  EXPECT_TRUE(action.starts_with("ERROR: Failed to stop container (exit code 1): Cannot connect to the Docker daemon at unix://"))
      << action;
  std::string logs = run(container_logs(state(), id(), "c1", 5));
  EXPECT_TRUE(logs.starts_with("ERROR: Failed to load logs. Cannot connect to the Docker daemon")) << logs;
}

TEST_F(ScriptedTools, GpuReportFromRecordedNvidiaSmi) {
  // The GPU line has no memory figures, so the sum comes from the processes: 40960 MiB / 1024 is
  // 40.0 GiB for vLLM, and 40960 + 1024 = 41984 MiB is 41.0 GiB in total. `raw` holds just the SMI
  // section, without its markers.
  runner_->answer("nvidia-smi",
                  "===GPU===\nNVIDIA GB10, [N/A], [N/A]\n===END GPU===\n"
                  "===APPS===\n1234, VLLM::EngineCore, 40960\n5678, trainer, 1024\n===END APPS===\n"
                  "===SMI===\n| NVIDIA-SMI 580 |\n| Processes: |\n|  0  1234  C  VLLM::EngineCore  40960MiB |\n"
                  "===END SMI===\n");
  EXPECT_EQ(run(check_gpu(state(), id())),
            R"({"name":"NVIDIA GB10","memory":"40.0 GiB vLLM / 41.0 GiB process total",)"
            R"("raw":"| NVIDIA-SMI 580 |\n| Processes: |\n|  0  1234  C  VLLM::EngineCore  40960MiB |"})");
}

TEST_F(ScriptedTools, GpuReportWhenTheDriverIsGone) {
  const std::string failed = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.";
  // The same sentence stands in all three sections but is expected once in `raw`, and it must not
  // be taken for a GPU's name.
  runner_->answer("nvidia-smi", "===GPU===\n" + failed + "\n===END GPU===\n===APPS===\n" + failed +
                                    "\n===END APPS===\n===SMI===\n" + failed + "\n===END SMI===\n");
  EXPECT_EQ(run(check_gpu(state(), id())),
            R"({"name":"Unknown","memory":"GPU query failed","raw":")" + failed + R"("})");
}

// The GPUs the stored setting gives a new container, by index, for the
// page's check of their free memory (two GPUs, uuids GPU-aaaaaaaa-… and
// GPU-bbbbbbbb-…).
TEST_F(ScriptedTools, GpuStatsNameTheGpusTheSettingTakes) {
  // Opened in binary mode so the recorded bytes reach the parser unchanged.
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/data/nvidia-smi/two-gpus.txt", std::ios::binary);
  runner_->answer("nvidia-smi", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  struct Case {
    std::string gpus;
    Json indexes;
  };
  // An empty setting asks for no GPU and gives an empty array; "all" and text that cannot be read
  // give null. A bare "1" is a count, so it means the first GPU, index 0. A uuid, quotes included,
  // is matched to its index, and "device=1,0" comes back in ascending order.
  const Case cases[] = {
      {"", Json::array()},
      {"all", nullptr},
      {"1", Json::array({0})},
      {"\"device=GPU-bbbbbbbb-0000-0000-0000-000000000001\"", Json::array({1})},
      {"device=1,0", Json::array({0, 1})},
      {"what?", nullptr},
  };
  for (const auto& c : cases) {
    // The inner function runs at once, so `replace` receives a finished copy in which just the GPU
    // setting differs. The same state serves all cases, so `gpu_stats` has to read the setting on
    // each call.
    state().settings.replace([&] {
      Settings next = state().settings.copy();
      next.vllm.gpus = c.gpus;
      return next;
    }());
    Outcome outcome = testing::run_task(gpu_stats(state(), id()));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value()["requestedGpuIndexes"], c.indexes) << c.gpus;
    // Both GPUs are reported whatever the setting asks for.
    EXPECT_EQ(outcome.value()["gpus"].size(), 2u);
  }
}

// "This Computer" on a Mac: MLX and unified memory instead of Docker.
class MacTools : public FakeTools {
 protected:
  // Differs from its base in the host profile alone, which is what makes the GPU check take the
  // Mac path.
  MacTools() : FakeTools(HostProfile::for_os(HostOs::Macos)) {}
};

// "This Computer" on a Mac, scripted: the model check asks the MLX server
// on the configured port, and nothing else.
TEST_F(ScriptedTools, MacModelCheckAsksTheMlxServerOnTheConfiguredPort) {
  // Must come before the first `state()`, which builds the state with this profile.
  profile_ = HostProfile::for_os(HostOs::Macos);
  state().settings.replace([&] {
    Settings next = state().settings.copy();
    // Set by the test so that the URL expected below shows the port comes from the settings.
    next.mlx.port = 8123;
    return next;
  }());
  runner_->answer("curl", "{\"object\":\"list\",\"data\":[{\"id\":\"mlx-community/Qwen\"}]}\n");
  EXPECT_EQ(run(check_model(state(), id())), R"({"ok":true,"message":"mlx-community/Qwen"})");
  // The whole list is compared: one curl call and no search for a container engine.
  EXPECT_EQ(runner_->scripts(), std::vector<std::string>{"curl -sS --max-time 5 http://127.0.0.1:8123/v1/models"});

  auto failing = std::make_shared<testing::ScriptedRunner>();
  failing->answer("curl", "curl: (7) Failed to connect to 127.0.0.1 port 8123\n", 7);
  runner_ = failing;
  // The old state was built with the first runner; dropping it makes the next `state()` use the
  // failing one. The port is then set again on that new state.
  state_.reset();
  state().settings.replace([&] {
    Settings next = state().settings.copy();
    next.mlx.port = 8123;
    return next;
  }());
  // curl's own text is not shown: a server that does not answer is simply one that is not running.
  EXPECT_EQ(run(check_model(state(), id())), R"({"ok":false,"message":"No local MLX server running"})");
}

TEST_F(MacTools, GpuReportUsesUnifiedMemory) {
  fixture_.home().add_program("system_profiler", R"(printf 'Graphics/Displays:\n\n    Apple M3 Pro:\n\n      Chipset Model: Apple M3 Pro\n      Type: GPU\n')");
  // Answers just this exact query and stays silent on others. 38654705664 bytes divided by 1024
  // three times is 36, hence "36 GiB" below.
  fixture_.home().add_program("sysctl", R"([ "$*" = "-n hw.memsize" ] && echo 38654705664)");
  Outcome out = fixture_.run(check_gpu(state(), id()));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["name"], "Apple M3 Pro");
  EXPECT_EQ(out.value()["memory"], "36 GiB unified memory");
  // The memory section comes last in `raw`, with the final line feed trimmed off.
  EXPECT_TRUE(out.value()["raw"].get<std::string>().ends_with("===MEM===\n38654705664")) << out.value();
}

}  // namespace
}  // namespace vantorel
