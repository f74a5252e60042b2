// model_status on the real test Docker engine, through the local shell and
// through the test sshd, with the stand-in image playing a slow and a
// failing model load (driven through the extra vLLM arguments).
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Kind {
  bool remote;
  std::string tag;
  std::uint16_t first_port;  // of 30: ten for each test, which ctest runs at once
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << (kind.remote ? "through ssh" : "local"); }

class ModelStatusOnEngine : public ::testing::TestWithParam<Kind> {
 protected:
  // Returns false (and the test has failed or been skipped) without services.
  void SetUp() override {
    auto docker = test_docker_from_env();
    if (!docker) {
      if (services_required()) FAIL() << missing_service_message("Docker engine");
      GTEST_SKIP() << missing_service_message("Docker engine");
    }
    docker_ = *docker;
    Server server = testing::local_test_server();
    if (GetParam().remote) {
      auto ssh = test_ssh_from_env();
      if (!ssh) {
        if (services_required()) FAIL() << missing_service_message("sshd");
        GTEST_SKIP() << missing_service_message("sshd");
      }
      use_ssh_wrapper(*ssh);
      server = test_ssh_server(*ssh);
    }
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    f_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker_.host));
    first_port_ = ports_of_this_test();
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = docker_.image;
      s.vllm.gpus = "";
      s.vllm.port_range_start = first_port_;
      s.vllm.port_range_end = static_cast<std::uint16_t>(first_port_ + 9);
    });
  }
  // ctest runs these tests side by side on one engine: a shared range would
  // let two launches pick the same port.
  std::uint16_t ports_of_this_test() const {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int slot = name.starts_with("ASlowModel") ? 0 : name.starts_with("AFailedLoad") ? 1 : 2;
    return static_cast<std::uint16_t>(GetParam().first_port + 10 * slot);
  }
  void TearDown() override {
    if (relay_pid_ > 0) kill_tree(relay_pid_);
    for (const auto& name : containers_) {
      shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker rm -f " + shell_quote(name));
    }
  }

  // A folder of this case, its container name remembered for clean-up.
  std::string folder(const std::string& base) {
    std::string name = base + "-" + GetParam().tag;
    fs::create_directories(models_ / name);
    containers_.push_back(to_lower_ascii(name));
    return name;
  }
  Outcome start(const std::string& model, const std::string& extra_args) {
    f_->edit_settings([&](Settings& s) { s.vllm.extra_args = extra_args; });
    return f_->run(start_model(f_->state(), f_->server_id(), model));
  }
  Json status(const std::string& model) {
    Outcome outcome = f_->run(model_status(f_->state(), f_->server_id(), model));
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    return outcome.value();
  }
  // Polls until the stage is `stage` or `within` passed; the last reply.
  Json wait_for(const std::string& model, const std::string& stage, std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    Json reply;
    do {
      reply = status(model);
      if (reply.is_object() && reply["stage"] == stage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (std::chrono::steady_clock::now() < deadline);
    return reply;
  }
  // Published ports live in the engine's network namespace: a relay makes
  // `port` answer on this machine's loopback, where the server's own probe
  // (local or through the test sshd) looks, as on a real server. Started
  // once the port is taken, so the launch's port scan does not see it.
  void relay(std::uint16_t port) {
    ShellResult run = shell("python3 " + shell_quote(std::string(VANTOREL_SOURCE_DIR) + "/tests/support/netns_relay.py") +
                            " " + shell_quote(docker_.netns) + " " + std::to_string(port) +
                            " >/dev/null 2>&1 </dev/null & echo $!");
    relay_pid_ = std::atoi(run.output.c_str());
  }
  std::string docker(const std::string& args) {
    return shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker " + args).output;
  }

  TestDocker docker_;
  TempDir root_{"vantorel-status"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
  std::vector<std::string> containers_;
  std::uint16_t first_port_ = 0;
  int relay_pid_ = 0;
};

TEST_P(ModelStatusOnEngine, ASlowModelIsStartingWithGrowingUpTimeThenReady) {
  const std::string model = folder("Slow");
  EXPECT_EQ(status(model)["stage"], "absent");
  Outcome started = start(model, "--standin-load-seconds 6");
  ASSERT_TRUE(started.ok()) << started.error();

  Json first = status(model);
  ASSERT_EQ(first["stage"], "starting") << first.dump();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(first_port_) + "/v1";
  EXPECT_EQ(first["container"], to_lower_ascii(model));
  EXPECT_EQ(first["endpoint"], endpoint);
  relay(first_port_);
  EXPECT_EQ(first["exitCode"], nullptr);
  EXPECT_THAT(first["logTail"].get<std::string>(), HasSubstr("loading weights"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Json later = status(model);
  ASSERT_EQ(later["stage"], "starting") << later.dump();
  EXPECT_GT(later["upSeconds"].get<std::int64_t>(), first["upSeconds"].get<std::int64_t>());

  Json ready = wait_for(model, "ready", std::chrono::seconds(30));
  EXPECT_EQ(ready.dump(), R"({"stage":"ready","container":")" + to_lower_ascii(model) + R"(","endpoint":")" +
                              endpoint + R"(","upSeconds":)" + ready["upSeconds"].dump() +
                              R"(,"exitCode":null,"diagnosis":null,"logTail":""})");
  EXPECT_GE(ready["upSeconds"].get<std::int64_t>(), 5);

  if (!GetParam().remote) {
    // A server without wget is probed with curl; one with neither says so.
    TempDir bin{"vantorel-status-bin"};
    for (const char* tool : {"sh", "docker", "date", "tr", "sort", "head", "tail", "curl"}) {
      fs::create_symlink(trim(shell(std::string("command -v ") + tool).output), bin.path() / tool);
    }
    f_->home().add_profile_line("export PATH=" + shell_quote(bin.path().string()));
    EXPECT_EQ(status(model)["stage"], "ready");
    fs::remove(bin.path() / "curl");
    EXPECT_EQ(status(model).dump(), "\"ERROR: Cannot tell whether " + model +
                                        " is ready: the server has neither curl nor wget.\"");
  }
}

TEST_P(ModelStatusOnEngine, AFailedLoadIsExitedWithItsCodeAndDiagnosis) {
  struct Case {
    std::string base, line;
    int code;
    std::string diagnosis;
  };
  const Case cases[] = {
      {"Oom", "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", 1,
       "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or "
       "free the GPU."},
      {"Args", "api_server.py: error: unrecognized arguments: --bogus", 2,
       "vLLM refused an argument: check Extra vLLM arguments in Settings."},
      {"Config", "OSError: /model does not appear to have a file named config.json.", 3,
       "The folder does not hold a complete model (config.json is missing)."},
      {"Odd", "Segmentation fault", 139, ""},
  };
  for (const auto& c : cases) {
    const std::string model = folder(c.base);
    Outcome started = start(model, "--standin-load-seconds 1 --standin-fail-line " + shell_quote(c.line) +
                                       " --standin-exit-code " + std::to_string(c.code));
    ASSERT_TRUE(started.ok()) << c.base << ": " << started.error();
    Json reply = wait_for(model, "exited", std::chrono::seconds(30));
    ASSERT_EQ(reply["stage"], "exited") << reply.dump();
    EXPECT_EQ(reply["exitCode"], c.code) << c.base;
    EXPECT_EQ(reply["endpoint"], nullptr);
    EXPECT_EQ(reply["upSeconds"], nullptr);
    if (c.diagnosis.empty()) {
      EXPECT_EQ(reply["diagnosis"], nullptr) << c.base;
    } else {
      EXPECT_EQ(reply["diagnosis"], c.diagnosis) << c.base;
    }
    EXPECT_THAT(reply["logTail"].get<std::string>(), HasSubstr(c.line));
  }
}

TEST_P(ModelStatusOnEngine, NeverStartedIsCreatedAndARemovedContainerIsAbsent) {
  const std::string model = folder("Idle");
  const std::string name = to_lower_ascii(model);
  const std::string mount = " -v " + shell_quote((models_ / model).string()) + ":/model " + shell_quote(docker_.image);
  docker("create --name " + shell_quote(name) + mount);
  Json created = status(model);
  EXPECT_EQ(created.dump(), R"({"stage":"created","container":")" + name +
                                R"(","endpoint":null,"upSeconds":null,"exitCode":null,"diagnosis":null,"logTail":""})");
  // Of two containers of the folder, the one start_model would take.
  const std::string first = "0" + name;
  containers_.push_back(first);
  docker("create --name " + shell_quote(first) + mount);
  EXPECT_EQ(status(model)["container"], first);
  docker("rm -f " + shell_quote(name) + " " + shell_quote(first));
  // The name start_model would give, on a container of another folder.
  const std::string other = folder("Other");
  const std::string last = "z" + name;
  containers_.push_back(last);
  docker("create --name " + shell_quote(name) + " -v " + shell_quote((models_ / other).string()) + ":/model " +
         shell_quote(docker_.image));
  docker("create --name " + shell_quote(last) + mount);
  EXPECT_EQ(status(model)["container"], last);
  docker("rm -f " + shell_quote(name) + " " + shell_quote(last));
  EXPECT_EQ(status(model)["stage"], "absent");
  EXPECT_EQ(status("..").dump(), R"("ERROR: Please select a model first.")");

  if (!GetParam().remote) {
    // An engine that does not answer is reported in its own words.
    f_->home().add_profile_line("export DOCKER_HOST=unix:///nonexistent/engine.sock");
    const std::string said = status(model).get<std::string>();
    EXPECT_THAT(said, ::testing::StartsWith("ERROR: Could not read the status of " + model + ": "));
    EXPECT_THAT(said, HasSubstr("unix:///nonexistent/engine.sock"));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ModelStatusOnEngine,
                         ::testing::Values(Kind{false, "L", 23410}, Kind{true, "R", 23440}),
                         [](const auto& info) { return info.param.remote ? "ThroughSsh" : "Local"; });

}  // namespace
}  // namespace vantorel
