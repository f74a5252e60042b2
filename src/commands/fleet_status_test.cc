// fleet_status: one script per call, whose parts reply exactly what
// test_connection, gpu_stats and discover_models reply on the same server
// (through the local shell and the test sshd, against the test engine), and
// a condition in a few words that says each problem once.
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "support/call_command.h"
#include "support/commands_by_id.h"
#include "support/scripted_runner.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using testing::ModelFixture;
using testing::shell;

Outcome fleet_status(ModelFixture& fixture) {
  return fixture.run(run_named_command(fixture.state(), "fleet_status", Json{{"serverId", fixture.server_id()}}));
}

// The GPU sample without the two fields that differ between two samples.
Json without_time(Json sample) {
  sample.erase("sampledAt");
  return sample;
}

const char* kOneGpu =
    "case \"$*\" in\n"
    "  *--query-gpu=*) echo '0, GPU-7e57-0000, Stand-in GPU, 1000, 24564, 5, 40, 60.00, 300.00' ;;\n"
    "  *--query-compute-apps=*) ;;\n"
    "esac\n";

class FleetStatusOnRealEngine : public ::testing::TestWithParam<bool> {};

TEST_P(FleetStatusOnRealEngine, RepliesWhatTheThreeCommandsReply) {
  VANTOREL_REQUIRE_TEST_DOCKER(engine);
  const bool remote = GetParam();
  std::unique_ptr<ModelFixture> fixture;
  std::filesystem::path remote_fake;
  std::mt19937_64 random{std::random_device{}()};
  const std::string name = "vt-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
  // Containers are tied to folders by the folder's name, and the other
  // instance runs beside this one on the same engine: a name of its own.
  const std::string served = "Served-" + name;
  testing::TempDir models("vantorel-fleet-models");
  std::filesystem::create_directories(models.path() / served);
  std::filesystem::create_directories(models.path() / "Idle-1B");
  Server server = testing::local_test_server();
  if (remote) {
    VANTOREL_REQUIRE_TEST_SSH(ssh);
    server = testing::test_ssh_server(ssh);
    remote_fake = ssh.wrapper_dir.parent_path() / "remote-bin" / "nvidia-smi";
    testing::write_file(remote_fake, std::string("#!/bin/sh\n") + kOneGpu);
    std::filesystem::permissions(remote_fake, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    testing::hand_to_ssh_account(ssh, models.path());
  }
  server.models_directory = models.path().string();
  fixture = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
  if (!remote) {
    fixture->home().add_profile_line("export DOCKER_HOST=" + shell_quote(engine.host));
    fixture->home().add_program("nvidia-smi", kOneGpu);
  }

  const std::string docker = "DOCKER_HOST=" + shell_quote(engine.host) + " docker ";
  struct Cleanup {
    std::string command;
    std::filesystem::path fake;
    ~Cleanup() {
      shell(command);
      if (!fake.empty()) std::filesystem::remove(fake);
    }
  } cleanup{docker + "rm -f " + name, remote_fake};
  auto started = shell(docker + "run -d --name " + name + " -p 127.0.0.1::8000 -v " +
                       shell_quote((models.path() / served).string()) + ":/model " + engine.image +
                       " --model /model");
  ASSERT_EQ(started.status, 0) << started.output;

  // The first call also decides the engine; the second finds it remembered.
  for (int round = 0; round < 2; ++round) {
    Outcome fleet = fleet_status(*fixture);
    ASSERT_TRUE(fleet.ok()) << fleet.error();
    const Json& reply = fleet.value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"connection", "gpuStats", "models", "condition"}));

    Outcome connection = fixture->run(test_connection(fixture->state(), fixture->server_id()));
    Outcome gpus = fixture->run(gpu_stats(fixture->state(), fixture->server_id()));
    Outcome discovery = fixture->run(discover_models(fixture->state(), fixture->server_id()));
    ASSERT_TRUE(connection.ok() && gpus.ok() && discovery.ok());
    EXPECT_EQ(reply["connection"], connection.value()) << "round " << round;
    EXPECT_TRUE(reply["gpuStats"]["sampledAt"].is_string()) << reply.dump();
    EXPECT_EQ(without_time(reply["gpuStats"]).dump(), without_time(gpus.value()).dump()) << "round " << round;
    // Other tests start and remove containers on the same engine meanwhile:
    // what belongs to this test must agree, and the condition must count
    // the running models its own reply lists.
    EXPECT_EQ(reply["models"]["folders"].dump(), discovery.value()["folders"].dump()) << "round " << round;
    EXPECT_EQ(reply["models"]["errors"].dump(), discovery.value()["errors"].dump()) << "round " << round;
    auto own = [&](const Json& models) {
      Json mine = Json::array();
      for (const auto& entry : models["running"]) {
        if (entry["source"].get<std::string>().ends_with(" · container " + name)) mine.push_back(entry);
      }
      return mine;
    };
    ASSERT_EQ(own(reply["models"]).size(), 1u) << reply.dump();
    EXPECT_EQ(own(reply["models"]).dump(), own(discovery.value()).dump()) << "round " << round;
    const size_t running = reply["models"]["running"].size();
    const std::string words = running == 1 ? "1 model running" : std::to_string(running) + " models running";
    EXPECT_EQ(reply["condition"].dump(), Json({{"words", words}, {"tone", "ok"}, {"details", ""}}).dump());
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAndSsh, FleetStatusOnRealEngine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughSshd" : "Local"; });

// What a user meets on a server that answers but is not ready, in a
// local shell whose PATH holds the fakes and the system's own programs
// (there is no nvidia-smi among them).
TEST(FleetStatusCondition, SaysWhatIsWrongInAFewWords) {
  struct Case {
    std::string label;
    std::string docker;        // the fake docker's body
    bool models_folder;        // whether the models folder exists
    std::string words, tone;
    std::vector<std::string> details;  // each must appear exactly once
  };
  const std::string down = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  const std::string answers_nothing = "case \"$1\" in --version) echo 'Docker version 20.10.24' ;; esac";
  const std::vector<Case> cases = {
      {"daemon down", "case \"$1\" in --version) echo 'Docker version 20.10.24' ;; *) echo '" + down +
           "' >&2; exit 1 ;; esac",
       true, "Docker is not running · No GPU tool", "error", {down, "nvidia-smi: not found"}},
      {"no models folder, nothing running", answers_nothing, false, "No GPU tool · No models folder · No models running",
       "warn", {"Model directory not found: ", "nvidia-smi: not found"}},
      {"ready but for the GPU tool", answers_nothing, true, "No GPU tool · No models running", "warn",
       {"nvidia-smi: not found"}},
  };
  for (const auto& c : cases) {
    testing::TempDir models("vantorel-fleet-models");
    Server server = testing::local_test_server();
    server.models_directory = (models.path() / (c.models_folder ? "" : "missing")).string();
    ModelFixture fixture(HostProfile::for_os(HostOs::Linux), server);
    fixture.home().add_profile_line("PATH=" + shell_quote(fixture.home().fake_bin().string()) + ":/usr/bin:/bin");
    fixture.home().add_program("docker", c.docker);
    // Podman, where installed, must not be taken for the engine here.
    fixture.home().add_program("podman", "exit 127");
    Outcome out = fleet_status(fixture);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error();
    const Json& condition = out.value()["condition"];
    EXPECT_EQ(condition["words"], c.words) << c.label << ": " << out.value().dump();
    EXPECT_EQ(condition["tone"], c.tone) << c.label;
    const std::string details = condition["details"].get<std::string>();
    for (const auto& part : c.details) {
      const auto at = details.find(part);
      EXPECT_NE(at, std::string::npos) << c.label << ": " << part << " in " << details;
      if (at != std::string::npos) {
        EXPECT_EQ(details.find(part, at + 1), std::string::npos) << c.label << ": twice";
      }
    }
  }
}

// An unreachable server: one script, one sentence. The caches still get
// what each of the three commands would have replied.
TEST(FleetStatusScripted, UnreachableSaysTheSshErrorOnce) {
  const std::string refused = "ssh: connect to host gpu9.lab port 22: Connection refused";
  Server server;
  server.id = Uuid::random_v4();
  server.name = "gpu9";
  server.kind = ServerKind::Remote;
  server.hostname = "gpu9.lab";
  server.username = "ops";
  server.models_directory = "~/models";
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runner->answer("", refused + "\r\n", 255);
  testing::TempDir config("vantorel-config");
  auto state = testing::scripted_state(config.path(), server, runner);
  const Json args = testing::server_args(server.id.to_string());

  Outcome fleet = testing::call_command(*state, "fleet_status", args);
  ASSERT_TRUE(fleet.ok()) << fleet.error();
  EXPECT_EQ(runner->scripts().size(), 1u);
  const Json& reply = fleet.value();
  EXPECT_EQ(reply["condition"].dump(), Json({{"words", "Unreachable"}, {"tone", "error"}, {"details", refused}}).dump());
  EXPECT_EQ(reply["connection"], testing::call_command(*state, "test_connection", args).value());
  EXPECT_EQ(reply["gpuStats"].dump(), testing::call_command(*state, "gpu_stats", args).value().dump());
  EXPECT_EQ(reply["models"].dump(), testing::call_command(*state, "discover_models", args).value().dump());
  EXPECT_EQ(testing::call_command(*state, "fleet_status", testing::server_args("no-such-id")).error(),
            testing::call_command(*state, "gpu_stats", testing::server_args("no-such-id")).error());
}

}  // namespace
}  // namespace vantorel
