// A server that runs Podman: the real Podman service of the tests (podman.sh)
// behind Podman's own `docker` compatibility command, reached through the
// local shell and through the test sshd's Podman port. The same commands
// must give the same replies as on Docker.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "support/server_reach.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Runs the model and container commands against a Podman service, once for each ServerReach, and
// compares their replies with exact text and JSON. The environment supplies a TestPodman; SetUp
// turns it into a server and settings inside a ModelFixture, and the tests send commands through
// reply() while podman() reaches the service directly to arrange or inspect. A started model needs
// relay() before wait_for_stage() can see it ready. Containers and the relay outlive a command, so
// their names and pid are kept for TearDown.
struct TestPodman {
  std::string host;   ///< CONTAINER_HOST value
  std::string bin;    ///< holds the compatibility `docker`
  std::string netns;  ///< the service's network namespace
  std::string image;  ///< the stand-in image as Podman names it
};

// An unset variable and an empty one count the same: get turns a null from getenv into "", and one
// empty field is enough to return nullopt. The caller decides whether that means skip or failure.
std::optional<TestPodman> test_podman_from_env() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  TestPodman podman{get("VANTOREL_TEST_PODMAN_HOST"), get("VANTOREL_TEST_PODMAN_BIN"),
                    get("VANTOREL_TEST_PODMAN_NETNS"), get("VANTOREL_TEST_PODMAN_IMAGE")};
  if (podman.host.empty() || podman.bin.empty() || podman.netns.empty() || podman.image.empty()) return std::nullopt;
  return podman;
}


// Each test gets its own fixture object, hence its own models folder, settings and pool. The
// parameter says whether the server is reached locally or over SSH, and gives the tag and first
// port that keep the two runs apart.
class PodmanServer : public ::testing::TestWithParam<ServerReach> {
 protected:
  // FAIL and GTEST_SKIP return from here at once, and the test body is then not run. The server
  // must be complete, with its SSH port and models folder, before it is handed to ModelFixture,
  // which builds its state from it.
  void SetUp() override {
    auto podman = test_podman_from_env();
    if (!podman) {
      if (services_required()) FAIL() << missing_service_message("Podman service");
      GTEST_SKIP() << missing_service_message("Podman service");
    }
    podman_ = *podman;
    Server server = testing::local_test_server();
    if (GetParam().remote) {
      auto ssh = test_ssh_from_env();
      const char* podman_port = std::getenv("VANTOREL_TEST_SSH_PODMAN_PORT");
      if (!ssh || !podman_port) {
        if (services_required()) FAIL() << missing_service_message("sshd with a Podman port");
        GTEST_SKIP() << missing_service_message("sshd with a Podman port");
      }
      use_ssh_wrapper(*ssh);
      server = test_ssh_server(*ssh);
      // Replaces the port that test_ssh_server chose, so the same account lands on the sshd port
      // meant for Podman.
      server.port = static_cast<std::uint16_t>(std::atoi(podman_port));
      ssh_ = *ssh;
    }
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    // This computer as a Podman host: the compatibility `docker` first on
    // the login shell's PATH, the service for the remote client.
    f_->home().add_profile_line("export PATH=" + shell_quote(podman_.bin) + ":\"$PATH\"");
    f_->home().add_profile_line("export CONTAINER_HOST=" + shell_quote(podman_.host));
    // With first port 23610 the range is set to 23610 and 23619, and with 23630 to 23630 and
    // 23639, so the local and SSH runs do not compete for ports. GPU options are emptied because
    // the test host offers none.
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = podman_.image;
      s.vllm.gpus = "";
      s.vllm.extra_args = "";
      s.vllm.port_range_start = GetParam().first_port;
      s.vllm.port_range_end = static_cast<std::uint16_t>(GetParam().first_port + 9);
    });
  }
  // Runs after a skipped or failed SetUp too, when f_ may still be null, so it uses only the relay
  // pid, the container names and podman_. Names whose container was already removed by the test
  // are simply tried again.
  void TearDown() override {
    if (relay_pid_ > 0) kill_tree(relay_pid_);
    for (const auto& name : containers_) podman("rm -f -t 0 " + shell_quote(name));
  }

  // Makes the model's folder and returns its name, for example "Qwen-Podman-L" for base
  // "Qwen-Podman" and tag "L". The container is expected under the lower-case form,
  // "qwen-podman-l", which is noted before any start so that a test failing midway is still
  // cleaned up.
  std::string folder(const std::string& base) {
    std::string name = base + "-" + GetParam().tag;
    fs::create_directories(models_ / name);
    // Repeated for each new folder, since one made after an earlier call would otherwise not be
    // covered by it.
    if (ssh_) hand_to_ssh_account(*ssh_, root_.path());
    containers_.push_back(to_lower_ascii(name));
    return name;
  }
  // Talks to the service without going through the commands under test. The arguments are pasted
  // into a shell line as they are, so callers must quote whatever may hold special characters.
  ShellResult podman(const std::string& args) {
    return shell("CONTAINER_HOST=" + shell_quote(podman_.host) + " podman " + args);
  }
  // Starts the relay in the background and keeps its pid from `echo $!`. Its own streams go to
  // /dev/null so that the pid is the only output to parse. Just one pid is remembered, so call
  // this once per test.
  void relay(std::uint16_t port) {
    ShellResult run = shell("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/netns_relay.py") +
                            " " + shell_quote(podman_.netns) + " " + std::to_string(port) +
                            " >/dev/null 2>&1 </dev/null & echo $!");
    relay_pid_ = std::atoi(run.output.c_str());
  }
  // Folds both kinds of Outcome into one Json value, so a test can compare a refusal as directly
  // as a success: a failure becomes a string starting with "ERROR: ".
  Json reply(Task<Outcome> task) {
    Outcome outcome = f_->run(std::move(task));
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    return outcome.value();
  }
  // Polls at least once, then about every 300 ms for up to 30 seconds. On timeout it returns the
  // last status instead of failing, so the caller must check the stage itself.
  Json wait_for_stage(const std::string& model, const std::string& stage) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json status;
    do {
      status = reply(model_status(f_->state(), f_->server_id(), model));
      // A failed command arrives as a string, and indexing that by key would throw, so the object
      // check has to come first.
      if (status.is_object() && status["stage"] == stage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < deadline);
    return status;
  }

  TestPodman podman_;
  std::optional<TestSsh> ssh_;
  TempDir root_{"vantorel-podman"};
  fs::path models_;
  // Declared after root_, so it is destroyed first: its pool is joined before the models folder
  // goes away.
  std::unique_ptr<ModelFixture> f_;
  std::vector<std::string> containers_;
  // Zero means no relay was started, and TearDown then kills nothing.
  int relay_pid_ = 0;
};

TEST_P(PodmanServer, VersionCheckNamesPodmanAndGpuReportRuns) {
  Json checked = reply(check_docker(f_->state(), f_->server_id()));
  EXPECT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_THAT(checked["message"].get<std::string>(), MatchesRegex("Podman [0-9]+\\.[0-9]+.*"));
  // No GPU here: the GPU report of a Podman server fails as any other would.
  Json gpus = reply(gpu_stats(f_->state(), f_->server_id()));
  EXPECT_TRUE(gpus.is_object() && gpus["error"].is_string()) << gpus.dump();
}

// Discovery, start through to ready, the endpoint test, the container list,
// logs, following, the removal guard and every container action, as on
// Docker.
TEST_P(PodmanServer, ModelAndContainerLifecycle) {
  AppState& s = f_->state();
  const std::string& id = f_->server_id();
  const std::string model = folder("Qwen-Podman");
  const std::string container = to_lower_ascii(model);
  const std::uint16_t port = GetParam().first_port;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  Json found = reply(discover_models(s, id));
  ASSERT_TRUE(found.is_object()) << found.dump();
  EXPECT_EQ(found["errors"], Json::array());
  // The whole array is compared, which works because the models folder belongs to this test alone
  // and holds a single model.
  EXPECT_EQ(found["folders"], Json::parse(R"([{"name":")" + model +
                                          R"(","container":null,"running":false,"endpoint":null}])"));
  EXPECT_THAT(found["images"].dump(), HasSubstr("\"" + podman_.image + "\""));

  EXPECT_EQ(reply(start_model(s, id, model)),
            "Starting container " + container + " on port " + std::to_string(port) +
                ". vLLM can take a few minutes to load; the API will be at " + endpoint);
  // The published port lives in the service's network namespace, so the relay has to be up before
  // readiness is awaited on 127.0.0.1.
  relay(port);
  Json status = wait_for_stage(model, "ready");
  EXPECT_EQ(status["stage"], "ready") << status.dump();
  EXPECT_EQ(status["container"], container);
  EXPECT_EQ(status["endpoint"], endpoint);

  Json answered = reply(test_endpoint(s, id, model, "Hello"));
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_THAT(answered["reply"].get<std::string>(), HasSubstr("Hello"));

  found = reply(discover_models(s, id));
  EXPECT_EQ(found["folders"],
            (Json::array({Json{{"name", model}, {"container", container}, {"running", true}, {"endpoint", endpoint}}})))
      << found.dump();
  // Other tests' containers may run on the same service: this one is listed.
  bool listed_running = false;
  for (const auto& m : found["running"]) {
    listed_running |= m["name"] == model && m["source"] == podman_.image + " · container " + container &&
                      m["endpoint"] == endpoint;
  }
  EXPECT_TRUE(listed_running) << found["running"].dump();

  Json listed = reply(list_containers(s, id));
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  // Points into listed, which must stay alive and unchanged while entry is used.
  const Json* entry = nullptr;
  for (const auto& c : listed) {
    if (c["name"] == container) entry = &c;
  }
  ASSERT_NE(entry, nullptr) << listed.dump();
  EXPECT_EQ((*entry)["running"], true);
  EXPECT_EQ((*entry)["image"], podman_.image);

  EXPECT_THAT(reply(container_logs(s, id, container, std::nullopt)).get<std::string>(), HasSubstr("serving " + model));
  Json first = reply(follow_logs(s, id, container, std::nullopt, std::nullopt));
  ASSERT_TRUE(first.is_object()) << first.dump();
  // Without a cursor the follow returns the log from its first line. Port 8000 is the one inside
  // the container, not the published host port.
  EXPECT_EQ(first["lines"], "loading model from /model\nserving " + model + " on port 8000\n");
  EXPECT_EQ(first["running"], true);
  // Passing the cursor back asks only for what came later. Nothing was logged in between, so an
  // empty text shows that no line is repeated.
  Json next = reply(follow_logs(s, id, container, first["cursor"].get<std::string>(), std::nullopt));
  ASSERT_TRUE(next.is_object()) << next.dump();
  EXPECT_EQ(next["lines"], "");

  EXPECT_EQ(reply(remove_model(s, id, model)), "ERROR: Cannot remove model " + model + " while container " +
                                                   container + " is running. Stop the container first.");
  // The refusal must also leave the files alone, not just report an error.
  EXPECT_TRUE(fs::exists(models_ / model));

  EXPECT_EQ(reply(container_action(s, id, container, "restart")), "Restarted " + container + ".");
  EXPECT_EQ(reply(container_action(s, id, container, "stop")), "Stopped " + container + ".");
  EXPECT_EQ(wait_for_stage(model, "exited")["stage"], "exited");
  // The stopped container still exists, so this start reuses it: the reply says "Started
  // container", where the first start said "Starting container".
  EXPECT_EQ(reply(start_model(s, id, model)), "Started container " + container + " at " + endpoint + ".");
  EXPECT_EQ(reply(container_action(s, id, container, "stop")), "Stopped " + container + ".");
  // The container goes first, and only then is the model's folder removed and its stage reported
  // as absent.
  EXPECT_EQ(reply(container_action(s, id, container, "remove")), "Removed " + container + ".");
  EXPECT_EQ(reply(remove_model(s, id, model)), "Removed " + model + ".");
  EXPECT_FALSE(fs::exists(models_ / model));
  EXPECT_EQ(reply(model_status(s, id, model))["stage"], "absent");
}

// Following a log that wrote 30,000 lines in one second and one line in the
// next: the follower's position is then in a second after a busy one. The
// lines after it must still come, among them lines longer than Podman keeps
// in one entry (it prints each part with its own stamp): every line arrives
// once, in order, exactly as written.
TEST_P(PodmanServer, FollowKeepsUpAfterABusySecondAndWithLongLines) {
  const std::string container = "vt-follow-busy-" + to_lower_ascii(GetParam().tag);
  // Noted before the container is created, so TearDown removes it even if a check below ends the
  // test early.
  containers_.push_back(container);
  TempDir gate("vantorel-podman-gate");
  // The process in the container may run as another user, so the mounted folder is opened to
  // everyone for the script to see the go file.
  fs::permissions(gate.path(), fs::perms::all);
  // next_second spins until the clock's second changes, so the burst starts at the beginning of
  // one second and tick falls in a later one. The script then waits for /gate/go. Fourteen
  // doublings of ten characters give 10 * 16384 = 163840, and the long lines put text before,
  // around and after that run, one of them with text that looks like timestamps.
  const std::string script =
      "next_second() { s=$(date +%s); while [ \"$(date +%s)\" = \"$s\" ]; do :; done; }\n"
      "next_second; i=0; while [ $i -lt 30000 ]; do echo \"burst $i\"; i=$((i+1)); done\n"
      "next_second; echo tick\n"
      "while [ ! -e /gate/go ]; do sleep 0.1; done\n"
      "x=abcdefghij; n=0; while [ $n -lt 14 ]; do x=$x$x; n=$((n+1)); done\n"
      "printf '%s\\n' \"long $x\" \"t=2020-01-02T03:04:05.000000006Z $x 2099-01-02T03:04:05Z kept\" \"${x}end\"\n"
      "echo after";
  ShellResult created = podman("create --name " + container + " -v " + shell_quote(gate.path().string()) +
                               ":/gate --entrypoint /bin/sh " + podman_.image + " -c " + shell_quote(script));
  ASSERT_EQ(created.status, 0) << created.output;
  std::string expected;
  for (int i = 0; i < 30000; ++i) expected += "burst " + std::to_string(i) + "\n";
  expected += "tick\n";
  // Length of everything up to and including tick: 348890 bytes of burst lines plus 5, so 348895.
  // Reaching it tells the loop below that the gate can be opened.
  const size_t before_gate = expected.size();
  std::string x = "abcdefghij";
  for (int n = 0; n < 14; ++n) x += x;
  expected += "long " + x + "\nt=2020-01-02T03:04:05.000000006Z " + x + " 2099-01-02T03:04:05Z kept\n" + x +
              "end\nafter\n";

  auto& s = f_->state();
  const std::string id = f_->server_id();
  // The container is created but not started, so this yields no lines, only a cursor from before
  // the first one. Following from there must deliver the complete log.
  Json last = reply(follow_logs(s, id, container, std::nullopt, 5u));
  ASSERT_TRUE(last.is_object()) << last.dump();
  EXPECT_EQ(last["lines"], "");
  ASSERT_EQ(podman("start " + container).status, 0);
  std::string seen;
  int quiet_polls = 0;
  // Stops after three quiet polls in a row, or after 200 in all so that a stuck follower cannot
  // hang the test. Any new line, or a container still running, sets the quiet count back to zero.
  for (int poll = 0; poll < 200 && quiet_polls < 3; ++poll) {
    Json next = reply(follow_logs(s, id, container, last["cursor"].get<std::string>(), std::nullopt));
    ASSERT_TRUE(next.is_object()) << next.dump();
    const std::string lines = next["lines"];
    seen += lines;
    // The position is now on the line after the busy second: open the gate.
    if (seen.size() == before_gate && !fs::exists(gate.path() / "go")) std::ofstream(gate.path() / "go") << "";
    // Quiet: the container has ended and nothing came.
    quiet_polls = lines.empty() && !next["running"].get<bool>() ? quiet_polls + 1 : 0;
    // Waits only when nothing came, so a backlog is read without pauses.
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = next;
  }
  EXPECT_TRUE(fs::exists(gate.path() / "go")) << "the line after the busy second never came";
  EXPECT_EQ(seen.size(), expected.size());
  // Compared as a bool because EXPECT_EQ would print both texts, each over 800 kB, on a mismatch.
  // The message gives the offset of the first differing byte instead.
  EXPECT_TRUE(seen == expected) << "first difference at byte "
                                << std::distance(seen.begin(), std::mismatch(seen.begin(), seen.end(), expected.begin(),
                                                                             expected.end()).first);
}

// A model kept to the server's loopback and locked with a key: Podman
// publishes it there only, the listing and the port choice read the binding
// like any other, and readiness and Test carry the key.
TEST_P(PodmanServer, AServerOnlyKeyedModelIsReadyAndHoldsItsPort) {
  // Narrows the range to two ports, 23615 and 23616 locally or 23635 and 23636 over SSH: one for
  // the locked model and one left for the other.
  const std::uint16_t port = static_cast<std::uint16_t>(GetParam().first_port + 5);
  f_->edit_settings([&](Settings& s) {
    s.vllm.port_range_start = port;
    s.vllm.port_range_end = static_cast<std::uint16_t>(port + 1);
  });
  const std::string locked = folder("Locked");
  const std::string open = folder("Open");
  Outcome saved = f_->run(run_named_command(
      f_->state(), "save_model_settings",
      Json{{"serverId", f_->server_id()}, {"model", locked}, {"settings", {{"publish", "server"}, {"apiKey", true}}}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  Json started = reply(start_model(f_->state(), f_->server_id(), locked));
  ASSERT_TRUE(started.is_string() && !started.get<std::string>().starts_with("ERROR")) << started.dump();
  // Podman names the field HostIP.
  EXPECT_THAT(podman("inspect --format '{{json .HostConfig.PortBindings}}' " + shell_quote(to_lower_ascii(locked))).output,
              ::testing::HasSubstr(R"("HostIp":"127.0.0.1","HostPort":")" + std::to_string(port) + "\""));
  relay(port);
  EXPECT_EQ(wait_for_stage(locked, "ready")["stage"], "ready");
  Json tested = reply(test_endpoint(f_->state(), f_->server_id(), locked, "hello"));
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  // Asks from inside the service's network namespace without a key, and prints only the HTTP
  // status. A 401 shows the server is answering and insists on the key.
  ShellResult bare = shell("nsenter --net=" + shell_quote(podman_.netns) +
                           " curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/v1/models");
  EXPECT_EQ(trim(bare.output), "401");

  Json next = reply(start_model(f_->state(), f_->server_id(), open));
  // The first port of the range is held by the locked model although it is bound to loopback only,
  // so the choice must move on to the next, for example from 23615 to 23616.
  EXPECT_TRUE(next.is_string() && contains(next.get<std::string>(), "on port " + std::to_string(port + 1))) << next.dump();
  Json listed = reply(list_containers(f_->state(), f_->server_id()));
  for (const auto& c : listed) {
    if (c["name"] == to_lower_ascii(locked)) {
      EXPECT_EQ(c["hostPorts"], Json::array({port}));
    }
  }
}

// The tag ends up in folder and container names and the first ports lie 20 apart, so both variants
// can use the same Podman service without clashing.
INSTANTIATE_TEST_SUITE_P(Servers, PodmanServer,
                         ::testing::Values(ServerReach{false, "L", 23610}, ServerReach{true, "R", 23630}),
                         [](const auto& info) { return info.param.remote ? "ThroughSsh" : "Local"; });

}  // namespace
}  // namespace vantorel
