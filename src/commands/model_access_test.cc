// Who may use a model, on the real test engine with the stand-in image
// (which, like vLLM, wants VLLM_API_KEY as a bearer on every /v1 route):
// a port published on the server's loopback only, and a key made on the
// server, given to the container and sent by readiness and Test, through
// the local shell and through the test sshd. While that runs, every
// process's command line is read again and again: none may ever hold the key.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
namespace fs = std::filesystem;

constexpr std::uint16_t kAccessFirstPort = 23760;  // a range no other engine test uses

// Reads every process's command line, over and over, until stopped; keeps
// each distinct one (arguments joined by blanks).
class CommandLineWatch {
 public:
  CommandLineWatch() : thread_([this] { watch(); }) {}
  ~CommandLineWatch() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  const std::set<std::string>& seen() const { return seen_; }
  long rounds() const { return rounds_; }
  bool saw(const std::string& a, const std::string& b) const {
    for (const auto& line : seen_) {
      if (contains(line, a) && contains(line, b)) return true;
    }
    return false;
  }

 private:
  void watch() {
    while (running_) {
      for (int pid : all_pids()) {
        std::string line = read_proc_file(pid, "cmdline");
        for (char& c : line) {
          if (c == '\0') c = ' ';
        }
        if (!line.empty()) seen_.insert(std::move(line));
      }
      ++rounds_;
    }
  }
  std::atomic<bool> running_{true};
  std::set<std::string> seen_;
  long rounds_ = 0;
  std::thread thread_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ModelAccess : public ::testing::Test {
 protected:
  void prepare(const TestDocker& docker, Server server, std::uint16_t first_port) {
    docker_ = docker;
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    f_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = docker.image;
      s.vllm.gpus = "";
      s.vllm.extra_args = "";
      s.vllm.port_range_start = first_port;
      s.vllm.port_range_end = static_cast<std::uint16_t>(first_port + 1);
    });
  }
  void TearDown() override {
    for (int pid : relays_) kill_tree(pid);
    for (const auto& name : containers_) engine("rm -f " + shell_quote(name));
  }
  std::string folder(const std::string& base) {
    std::string name = base + "-" + std::to_string(::getpid());
    fs::create_directories(models_ / name);
    containers_.push_back(to_lower_ascii(name));
    return name;
  }
  Outcome call(const std::string& command, Json args) {
    args["serverId"] = f_->server_id();
    return f_->run(run_named_command(f_->state(), command, std::move(args)));
  }
  void save(const std::string& model, const Json& settings) {
    Outcome saved = call("save_model_settings", Json{{"model", model}, {"settings", settings}});
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
  std::optional<std::string> api_key(const std::string& model) {
    Outcome got = call("get_api_key", Json{{"model", model}});
    EXPECT_TRUE(got.ok()) << got.error();
    if (!got.ok() || got.value()["apiKey"].is_null()) return std::nullopt;
    return got.value()["apiKey"].get<std::string>();
  }
  Json status(const std::string& model) {
    Outcome outcome = f_->run(model_status(f_->state(), f_->server_id(), model));
    return outcome.ok() ? outcome.value() : Json("ERROR: " + outcome.error());
  }
  // Polls until the stage is `stage`, for at most a minute; the last reply.
  Json wait_for(const std::string& model, const std::string& stage) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json reply;
    do {
      reply = status(model);
      if (reply.is_object() && reply["stage"] == stage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < deadline);
    return reply;
  }
  // Published ports live in the engine's network namespace: the relay makes
  // `port` answer on this machine's loopback, where the server's own
  // requests (local or through the test sshd) go.
  void relay(std::uint16_t port) {
    ShellResult run = shell("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/netns_relay.py") +
                            " " + shell_quote(docker_.netns) + " " + std::to_string(port) +
                            " >/dev/null 2>&1 </dev/null & echo $!");
    relays_.push_back(std::atoi(run.output.c_str()));
  }
  std::string engine(const std::string& args) {
    return std::string(trim(shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker " + args).output));
  }
  // The HTTP status of GET /v1/models inside the engine's namespace, with
  // the header lines of `headers` (a file), if any.
  std::string models_status(std::uint16_t port, const std::string& headers = "") {
    return std::string(trim(shell("nsenter --net=" + shell_quote(docker_.netns) + " curl -s -o /dev/null -w '%{http_code}' " +
                                  (headers.empty() ? "" : "-H @" + shell_quote(headers) + " ") +
                                  "http://127.0.0.1:" + std::to_string(port) + "/v1/models")
                                .output));
  }

  TestDocker docker_;
  TempDir root_{"vantorel-access"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
  std::vector<std::string> containers_;
  std::vector<int> relays_;
};

TEST_F(ModelAccess, ServerOnlyPublishingBindsTheLoopbackAndHoldsItsPort) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, local_test_server(), kAccessFirstPort);
  const std::string inside = folder("Inside");
  const std::string everywhere = folder("Everywhere");
  save(inside, Json{{"publish", "server"}});
  save(everywhere, Json{{"publish", "all"}});
  Outcome first = f_->run(start_model(f_->state(), f_->server_id(), inside));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(engine("inspect --format '{{json .HostConfig.PortBindings}}' " + shell_quote(to_lower_ascii(inside))),
            R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + std::to_string(kAccessFirstPort) + R"("}]})");
  // The loopback binding takes its port like any other: the next folder
  // gets the next one, published on every address as before.
  Outcome second = f_->run(start_model(f_->state(), f_->server_id(), everywhere));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(engine("inspect --format '{{json .HostConfig.PortBindings}}' " + shell_quote(to_lower_ascii(everywhere))),
            R"({"8000/tcp":[{"HostIp":"","HostPort":")" + std::to_string(kAccessFirstPort + 1) + R"("}]})");
  Outcome listed = call("list_containers", Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::map<std::string, Json> ports;
  for (const auto& c : listed.value()) ports[c["name"]] = c["hostPorts"];
  EXPECT_EQ(ports[to_lower_ascii(inside)], Json::array({kAccessFirstPort}));
  EXPECT_EQ(ports[to_lower_ascii(everywhere)], Json::array({kAccessFirstPort + 1}));
}

TEST_F(ModelAccess, AKeyIsMadeOnTheServerSentByReadinessAndTestAndOnNoCommandLine) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through ssh" : "local");
    const std::uint16_t port = static_cast<std::uint16_t>(kAccessFirstPort + (remote ? 4 : 2));
    prepare(docker, remote ? test_ssh_server(ssh) : local_test_server(), port);
    const fs::path home = remote ? ssh.remote_home : f_->home().home();
    const std::string model = folder(remote ? "KeyedRemote" : "Keyed");
    const fs::path key_file = home / ".config" / "vantorel" / "keys" / (model + ".env");
    fs::remove(key_file);
    EXPECT_EQ(api_key(model), std::nullopt) << "no key before the first create";
    save(model, Json{{"apiKey", true}, {"publish", "server"}});

    CommandLineWatch watch;
    Outcome started = f_->run(start_model(f_->state(), f_->server_id(), model));
    ASSERT_TRUE(started.ok()) << started.error();
    relay(port);
    Json ready = wait_for(model, "ready");
    EXPECT_EQ(ready["stage"], "ready") << ready.dump();
    Outcome tested = f_->run(test_endpoint(f_->state(), f_->server_id(), model, "Say hello."));
    ASSERT_TRUE(tested.ok()) << tested.error();
    EXPECT_EQ(tested.value()["ok"], true) << tested.value().dump();
    EXPECT_TRUE(contains(tested.value()["curl"].get<std::string>(), "-H \"Authorization: Bearer $OPENAI_API_KEY\""));
    watch.stop();

    const std::optional<std::string> key = api_key(model);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 43u);
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_TRUE(contains(
        engine("inspect --format '{{range .Config.Env}}{{println .}}{{end}}' " + shell_quote(to_lower_ascii(model))),
        "VLLM_API_KEY=" + *key));
    for (const auto& line : watch.seen()) EXPECT_FALSE(contains(line, *key)) << line;
    // The watch saw the steps that handle the key, by name only.
    EXPECT_TRUE(watch.saw("create", "--env-file")) << watch.rounds() << " rounds";
    EXPECT_TRUE(watch.saw("curl", "-K -")) << watch.rounds() << " rounds";

    const fs::path with = root_.path() / "with-key";
    const fs::path wrong = root_.path() / "wrong-key";
    write_file(with, "Authorization: Bearer " + *key + "\n");
    write_file(wrong, "Authorization: Bearer " + std::string(43, 'A') + "\n");
    EXPECT_EQ(models_status(port), "401");
    EXPECT_EQ(models_status(port, wrong.string()), "401");
    EXPECT_EQ(models_status(port, with.string()), "200");
    fs::remove(key_file);
  }
}

// A new key replaces the old at once; the container keeps the one it was
// made with (so readiness sees a refusal) until it is made again.
TEST_F(ModelAccess, ANewKeyTakesEffectWhenTheContainerIsRecreated) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, local_test_server(), kAccessFirstPort + 6);
  const std::string model = folder("Renewed");
  save(model, Json{{"apiKey", true}});
  ASSERT_TRUE(f_->run(start_model(f_->state(), f_->server_id(), model)).ok());
  relay(kAccessFirstPort + 6);
  EXPECT_EQ(wait_for(model, "ready")["stage"], "ready");
  const std::optional<std::string> old_key = api_key(model);

  Outcome renewed = call("new_api_key", Json{{"model", model}});
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(renewed.value(), "Made a new API key for " + model + ".");
  const std::optional<std::string> new_key = api_key(model);
  ASSERT_TRUE(new_key && old_key);
  EXPECT_NE(*new_key, *old_key);
  EXPECT_EQ(status(model)["stage"], "starting");

  // The relay listens on the port here: the new container would take the
  // next one.
  for (int pid : relays_) kill_tree(pid);
  relays_.clear();
  engine("rm -f " + shell_quote(to_lower_ascii(model)));
  Outcome again = f_->run(start_model(f_->state(), f_->server_id(), model));
  ASSERT_TRUE(again.ok()) << again.error();
  relay(kAccessFirstPort + 6);
  EXPECT_EQ(wait_for(model, "ready")["stage"], "ready");
  EXPECT_EQ(api_key(model), new_key);
}

TEST_F(ModelAccess, KeyCommandsCheckTheFolderName) {
  prepare(TestDocker{}, local_test_server(), kAccessFirstPort);
  for (const char* command : {"get_api_key", "new_api_key"}) {
    for (const char* model : {"", "..", "a/b"}) {
      Outcome outcome = call(command, Json{{"model", model}});
      ASSERT_FALSE(outcome.ok()) << command;
      EXPECT_EQ(outcome.error(), "Please select a model first.");
    }
  }
  EXPECT_FALSE(fs::exists(f_->home().home() / ".config" / "vantorel"));
}

}  // namespace
}  // namespace vantorel
