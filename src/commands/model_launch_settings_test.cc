// A folder's own launch settings in the create step, on the real test
// Docker engine behind a fake `docker` that logs every argument list.
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "settings/model_settings.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

constexpr const char* kGlobalExtra = "--max-model-len 32768 --gpu-memory-utilization 0.9 --enforce-eager";

class LaunchSettings : public ::testing::Test {
 protected:
  // ctest runs the cases side by side on one engine: each takes its own port.
  void prepare(const TestDocker& docker, std::uint16_t port) {
    docker_ = docker;
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    Server server = testing::local_test_server();
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    f_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
    const std::string real_docker(trim(shell("command -v docker").output));
    ASSERT_FALSE(real_docker.empty());
    // One argument a line, each call closed by a line "--end--".
    f_->home().add_program("docker", "printf '%s\\n' \"$@\" --end-- >> " + shell_quote(calls_file().string()) +
                                         "; exec " + shell_quote(real_docker) + " \"$@\"");
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = docker.image;
      s.vllm.gpus = "";
      s.vllm.extra_args = kGlobalExtra;
      s.vllm.port_range_start = port;
      s.vllm.port_range_end = port;
    });
  }
  fs::path calls_file() const { return root_.path() / "docker-calls"; }

  // The argument list of the logged `docker create`.
  std::vector<std::string> create_arguments() {
    std::ifstream in(calls_file());
    std::vector<std::string> call;
    std::string line;
    while (std::getline(in, line)) {
      if (line != "--end--") {
        call.push_back(line);
        continue;
      }
      if (!call.empty() && call.front() == "create") return call;
      call.clear();
    }
    return {};
  }
  std::string inspect(const std::string& container, const std::string& format) {
    return std::string(trim(shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker inspect --format " +
                                  shell_quote(format) + " " + shell_quote(container))
                                .output));
  }
  void save(const std::string& model, const Json& settings) {
    Outcome saved = f_->run(run_named_command(f_->state(), "save_model_settings",
                                        Json{{"serverId", f_->server_id()}, {"model", model}, {"settings", settings}}));
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
  Outcome start(const std::string& model) {
    fs::create_directories(models_ / model);
    fs::remove(calls_file());
    return f_->run(start_model(f_->state(), f_->server_id(), model));
  }
  void remove_container(const std::string& name) {
    shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker rm -f " + shell_quote(name));
  }

  TestDocker docker_;
  TempDir root_{"vantorel-launch-settings"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
};

TEST_F(LaunchSettings, WithoutARecordTheCreateCommandIsTheGlobalOneAsWritten) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23180);
  ASSERT_TRUE(start("plain-model").ok());
  remove_container("plain-model");
  std::vector<std::string> expected = {"create", "--name", "plain-model", "-p", "23180:8000", "-v",
                                       (models_ / "plain-model").string() + ":/model", docker.image, "--model",
                                       "/model", "--max-model-len", "32768", "--gpu-memory-utilization", "0.9",
                                       "--enforce-eager", "--served-model-name", "plain-model"};
  EXPECT_THAT(create_arguments(), ElementsAreArray(expected));
}

// Every field set: the record's image, the shared-memory size, the three
// model-server flags right after --model (and out of the extra arguments,
// which are the record's own here), nothing else changed.
TEST_F(LaunchSettings, EveryFieldReachesTheContainerAndNoFlagTwice) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23181);
  save("big-model", Json{{"image", docker.image},
                         {"gpus", ""},
                         {"tensorParallelSize", 2},
                         {"maxModelLen", 4096},
                         {"gpuMemoryUtilization", 0.85},
                         {"shmSize", "1g"},
                         {"extraArgs", "--dtype half"}});
  Outcome started = start("big-model");
  ASSERT_TRUE(started.ok()) << started.error();
  std::vector<std::string> expected = {"create", "--name", "big-model", "--shm-size", "1g", "-p", "23181:8000", "-v",
                                       (models_ / "big-model").string() + ":/model", docker.image, "--model", "/model",
                                       "--tensor-parallel-size", "2", "--max-model-len", "4096",
                                       "--gpu-memory-utilization", "0.85", "--dtype", "half", "--served-model-name",
                                       "big-model"};
  EXPECT_THAT(create_arguments(), ElementsAreArray(expected));
  EXPECT_EQ(inspect("big-model", "{{.HostConfig.ShmSize}}"), "1073741824");
  EXPECT_EQ(inspect("big-model", "{{json .Args}}"),
            R"(["--model","/model","--tensor-parallel-size","2","--max-model-len","4096",)"
            R"("--gpu-memory-utilization","0.85","--dtype","half","--served-model-name","big-model"])");
  remove_container("big-model");
}

// Two GPUs' workers and no size: the host's IPC namespace; the global extra
// arguments lose only the flag the record sets.
TEST_F(LaunchSettings, TensorParallelWithoutASizeSharesTheHostIpc) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23182);
  save("tp-model", Json{{"tensorParallelSize", 2}});
  Outcome started = start("tp-model");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(inspect("tp-model", "{{.HostConfig.IpcMode}}"), "host");
  EXPECT_EQ(inspect("tp-model", "{{json .Args}}"),
            R"(["--model","/model","--tensor-parallel-size","2","--max-model-len","32768",)"
            R"("--gpu-memory-utilization","0.9","--enforce-eager","--served-model-name","tp-model"])");
  remove_container("tp-model");
}

// Only a create needs the folder's record: a file that cannot be read stops
// a create whose record it may hold, before the create, with the file's
// sentence; it does not stop reusing a container, and a readable file stops
// only the folder whose own record is bad.
TEST_F(LaunchSettings, AnUnreadableFileStopsOnlyACreateThatNeedsIt) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23183);
  ASSERT_TRUE(start("made-model").ok());
  shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker stop -t 0 made-model");
  const fs::path file = model_settings_file_path(f_->state().config_dir);

  std::ofstream(file) << "{";
  EXPECT_EQ(ModelFixture::text(start("any-model")),
            "ERROR: The model settings file could not be read: it is not valid JSON");
  EXPECT_TRUE(create_arguments().empty());
  EXPECT_EQ(ModelFixture::text(start("made-model")), "Started container made-model at http://127.0.0.1:23183/v1.");
  remove_container("made-model");

  const std::string id = f_->server_id();
  std::ofstream(file, std::ios::trunc) << Json{{"version", 1},
                                               {"servers", {{id, {{"bad-model", {{"tensorParallelSize", 0}}}}}}}}.dump();
  EXPECT_EQ(ModelFixture::text(start("bad-model")),
            "ERROR: The model settings file could not be read: bad-model on server " + id +
                ": Tensor parallel size must be a whole number from 1 to 64.");
  EXPECT_TRUE(create_arguments().empty());
  Outcome plain = start("fresh-model");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_THAT(create_arguments(), ::testing::Contains("fresh-model"));
  remove_container("fresh-model");
}

}  // namespace
}  // namespace vantorel
