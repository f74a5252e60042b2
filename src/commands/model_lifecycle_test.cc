// Model folders and their containers on the real test Docker engine, through
// the local shell and through the test sshd. Tests run in parallel against
// one engine: each uses its own folder names (hence container names) and
// its own host port range, looks only at its own containers and removes
// them afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "util/text.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Removes the named containers when the test ends, however it ends.
class ContainerCleanup {
 public:
  explicit ContainerCleanup(const TestDocker& docker) : docker_(docker) {}
  ~ContainerCleanup() {
    for (const auto& name : names_) shell(docker_cli("rm -f " + shell_quote(name)));
  }
  void add(std::string name) { names_.push_back(std::move(name)); }
  std::string docker_cli(const std::string& args) const {
    return "DOCKER_HOST=" + shell_quote(docker_.host) + " docker " + args;
  }

 private:
  const TestDocker& docker_;
  std::vector<std::string> names_;
};

// What the model server published on `port` answers, polled until it is up.
std::string models_answer(const TestDocker& docker, std::uint16_t port) {
  std::string command = "nsenter --net=" + shell_quote(docker.netns) + " curl -sS --max-time 2 http://127.0.0.1:" +
                        std::to_string(port) + "/v1/models";
  ShellResult last;
  for (int i = 0; i < 100; ++i) {
    last = shell(command);
    if (last.status == 0 && last.output.find("\"data\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last.output;
}

bool container_exists(const ContainerCleanup& cli, const std::string& name) {
  return shell(cli.docker_cli("inspect --format '{{.Name}}' " + shell_quote(name))).status == 0;
}

const Json* find_by_name(const Json& list, const std::string& name) {
  for (const auto& entry : list) {
    if (entry["name"] == name) return &entry;
  }
  return nullptr;
}

// A listening TCP socket on 127.0.0.1:port for the life of the object.
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Kind {
  bool remote;
  std::string tag;  // keeps folder names and container names apart per case
  std::uint16_t first_port;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << (kind.remote ? "through ssh" : "local"); }

class ModelLifecycle : public ::testing::TestWithParam<Kind> {};

TEST_P(ModelLifecycle, DiscoverStartStopRestartRemove) {
  const Kind kind = GetParam();
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  std::optional<TestSsh> ssh;
  if (kind.remote) {
    VANTOREL_REQUIRE_TEST_SSH(test_ssh);
    ssh = test_ssh;
  }
  TempDir root("vantorel-models");
  const fs::path models = root.path() / "models";
  const std::string model = "Qwen2.5-7B-Instruct-" + kind.tag;
  const std::string link = "Llama-" + kind.tag;
  const std::string container = "qwen2-5-7b-instruct-" + to_lower_ascii(kind.tag);
  fs::create_directories(models / model);
  fs::create_directories(models / ".cache");
  fs::create_directories(models / "huggingface");
  fs::create_directories(root.path() / "elsewhere" / "weights");
  write_file(root.path() / "elsewhere" / "weights" / "w.bin", "weights");
  write_file(models / "notes.txt", "not a model");
  fs::create_directory_symlink(root.path() / "elsewhere", models / link);

  if (kind.remote) testing::hand_to_ssh_account(*ssh, root.path());
  Server server = kind.remote ? test_ssh_server(*ssh) : testing::local_test_server();
  server.models_directory = models.string() + "/";
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  f.home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
  const std::uint16_t port = kind.first_port;
  f.edit_settings([&](Settings& s) {
    s.vllm.image = docker.image;
    s.vllm.gpus = "";
    s.vllm.extra_args = " --max-model-len 4096 ";
    s.vllm.port_range_start = port;
    s.vllm.port_range_end = static_cast<std::uint16_t>(port + 9);
  });
  ContainerCleanup cleanup(docker);
  cleanup.add(container);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  AppState& s = f.state();
  const std::string id = f.server_id();

  // Only the folder and the link are models; nothing serves them yet.
  Outcome found = f.run(discover_models(s, id));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value()["errors"], Json::array());
  EXPECT_EQ(found.value()["folders"],
            Json::parse(R"([{"name":")" + link + R"(","container":null,"running":false,"endpoint":null},)" +
                        R"({"name":")" + model + R"(","container":null,"running":false,"endpoint":null}])"));
  EXPECT_THAT(found.value()["images"].dump(), HasSubstr("\"" + docker.image + "\""));

  // A new container on the first free port of the range.
  EXPECT_EQ(ModelFixture::text(f.run(start_model(s, id, model))),
            "Starting container " + container + " on port " + std::to_string(port) +
                ". vLLM can take a few minutes to load; the API will be at " + endpoint);
  EXPECT_THAT(models_answer(docker, port), HasSubstr("\"id\":\"" + model + "\""));

  found = f.run(discover_models(s, id));
  ASSERT_TRUE(found.ok());
  const Json* folder = find_by_name(found.value()["folders"], model);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(*folder, (Json{{"name", model}, {"container", container}, {"running", true}, {"endpoint", endpoint}}));
  const Json* running = find_by_name(found.value()["running"], model);
  ASSERT_NE(running, nullptr) << found.value().dump();
  EXPECT_EQ(*running, (Json{{"name", model}, {"source", docker.image + " · container " + container},
                            {"endpoint", endpoint}}));

  Outcome checked = f.run(check_model(s, id));
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked.value()["ok"], true);
  EXPECT_THAT(checked.value()["message"].get<std::string>(), HasSubstr(model));

  EXPECT_EQ(ModelFixture::text(f.run(remove_model(s, id, model))),
            "ERROR: Cannot remove model " + model + " while container " + container +
                " is running. Stop the container first.");
  EXPECT_TRUE(fs::exists(models / model));

  // Stopped, then started again: the same container, same port.
  EXPECT_TRUE(f.run(container_action(s, id, container, "stop")).ok());
  EXPECT_EQ(ModelFixture::text(f.run(start_model(s, id, model))),
            "Started container " + container + " at " + endpoint + ".");
  EXPECT_THAT(models_answer(docker, port), HasSubstr("\"id\":\"" + model + "\""));
  EXPECT_EQ(ModelFixture::text(f.run(start_model(s, id, model))),
            model + " is already running in container " + container + " at " + endpoint + ".");

  // Stopped containers do not block removal, and removal leaves them alone.
  EXPECT_TRUE(f.run(container_action(s, id, container, "stop")).ok());
  EXPECT_EQ(ModelFixture::text(f.run(remove_model(s, id, model))), "Removed " + model + ".");
  EXPECT_FALSE(fs::exists(models / model));
  EXPECT_TRUE(container_exists(cleanup, container));

  // A linked model goes as a link: what it points at stays.
  EXPECT_EQ(ModelFixture::text(f.run(remove_model(s, id, link))), "Removed " + link + ".");
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / link)));
  EXPECT_TRUE(fs::exists(root.path() / "elsewhere" / "weights" / "w.bin"));

  EXPECT_EQ(ModelFixture::text(f.run(remove_model(s, id, model))),
            "ERROR: Failed to remove model (exit code 2): Model folder not found.");
  EXPECT_TRUE(fs::exists(models / "notes.txt"));
  EXPECT_TRUE(fs::exists(models / ".cache"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ModelLifecycle,
                         ::testing::Values(Kind{false, "L", 23110}, Kind{true, "R", 23120}),
                         [](const auto& info) { return info.param.remote ? "ThroughSsh" : "Local"; });

// Fixture for the single-server launch cases below: a local server whose
// models directory lives in a temp folder.
class LocalLaunch : public ::testing::Test {
 protected:
  void prepare(const TestDocker& docker, std::uint16_t start, std::uint16_t end) {
    models_ = root_.path() / "models";
    fs::create_directories(models_);
    Server server = testing::local_test_server();
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    f_->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
    f_->edit_settings([&](Settings& s) {
      s.vllm.image = docker.image;
      s.vllm.gpus = "";
      s.vllm.extra_args = "";
      s.vllm.port_range_start = start;
      s.vllm.port_range_end = end;
    });
  }
  Outcome start(const std::string& model) { return f_->run(start_model(f_->state(), f_->server_id(), model)); }

  TempDir root_{"vantorel-models"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
};

// A port held by a host listener and one held by a stopped container are
// both skipped; a container of another folder holding the base name makes
// the new one take "-2"; then the range is exhausted.
TEST_F(LocalLaunch, PortChoiceSkipsListenersAndStoppedContainers) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23130, 23132);
  ContainerCleanup cleanup(docker);
  cleanup.add("portpick");
  cleanup.add("portpick-2");
  cleanup.add("portpick-more");
  fs::create_directories(models_ / "PortPick");
  fs::create_directories(models_ / "port_pick_other");
  fs::create_directories(models_ / "PortPick-More");

  Listener listener(23130);
  ASSERT_TRUE(listener.ok()) << "port 23130 is in use on this machine";
  // A stopped container of another folder, named like PortPick's base name
  // and holding the second port of the range.
  ShellResult created = shell(cleanup.docker_cli("create --name portpick -p 23131:8000 -v " +
                                                 shell_quote((models_ / "port_pick_other").string()) +
                                                 ":/model " + shell_quote(docker.image)));
  ASSERT_EQ(created.status, 0) << created.output;

  EXPECT_EQ(ModelFixture::text(start("PortPick")),
            "Starting container portpick-2 on port 23132. vLLM can take a few minutes to load; the API will be "
            "at http://127.0.0.1:23132/v1");
  EXPECT_EQ(ModelFixture::text(start("PortPick-More")), "ERROR: No available host port found.");
  EXPECT_FALSE(container_exists(cleanup, "portpick-more"));

  f_->edit_settings([](Settings& s) {
    s.vllm.port_range_start = 23139;
    s.vllm.port_range_end = 23138;
  });
  EXPECT_EQ(ModelFixture::text(start("PortPick-More")), "ERROR: No available host port found.");
}

// On this GPU-less engine a GPU request creates fine and fails at start with
// Docker's text; the container stays and the next load tries it again.
TEST_F(LocalLaunch, GpuRequestFailsAtStartAndTheContainerStays) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23140, 23149);
  ContainerCleanup cleanup(docker);
  cleanup.add("gpu-model");
  fs::create_directories(models_ / "GPU Model");
  f_->edit_settings([](Settings& s) { s.vllm.gpus = " all "; });

  Outcome first = start("GPU Model");
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error(), ::testing::StartsWith("Failed to start model container: "));
  EXPECT_THAT(first.error(), HasSubstr("could not select device driver"));
  EXPECT_TRUE(container_exists(cleanup, "gpu-model"));
  ShellResult gpus = shell(cleanup.docker_cli("inspect --format '{{json .HostConfig.DeviceRequests}}' gpu-model"));
  EXPECT_THAT(gpus.output, HasSubstr("\"Count\":-1"));

  Outcome second = start("GPU Model");
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error(), ::testing::StartsWith("Failed to start container: "));
  EXPECT_THAT(second.error(), HasSubstr("could not select device driver"));
}

// Containers made outside the product still tie to folders through their
// /model mount: the running one wins over a stopped one, a running
// container without a served name is listed under its image, and one
// without published ports has no endpoint.
TEST_F(LocalLaunch, DiscoveryTiesContainersToFolders) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23160, 23169);
  ContainerCleanup cleanup(docker);
  for (const char* name : {"tie-stopped", "tie-running", "tie-elsewhere"}) cleanup.add(name);
  fs::create_directories(models_ / "Tied");
  fs::create_directories(models_ / "Untied");
  const std::string tied = shell_quote((models_ / "Tied").string() + "/");
  const std::string image = shell_quote(docker.image);
  ASSERT_EQ(shell(cleanup.docker_cli("create --name tie-stopped -p 23160:8000 -v " + tied + ":/model " + image)).status, 0);
  ASSERT_EQ(shell(cleanup.docker_cli("run -d --name tie-running -v " + tied + ":/model " + image)).status, 0);
  ASSERT_EQ(shell(cleanup.docker_cli("run -d --name tie-elsewhere -v " +
                                     shell_quote((models_ / "Untied").string()) + ":/models " + image)).status, 0);

  Outcome found = f_->run(discover_models(f_->state(), f_->server_id()));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*find_by_name(found.value()["folders"], "Tied"),
            (Json{{"name", "Tied"}, {"container", "tie-running"}, {"running", true}, {"endpoint", nullptr}}));
  EXPECT_EQ(*find_by_name(found.value()["folders"], "Untied"),
            (Json{{"name", "Untied"}, {"container", nullptr}, {"running", false}, {"endpoint", nullptr}}));
  bool listed = false;
  for (const auto& entry : found.value()["running"]) {
    if (entry["source"] != docker.image + " · container tie-running") continue;
    listed = true;
    EXPECT_EQ(entry, (Json{{"name", docker.image}, {"source", docker.image + " · container tie-running"},
                           {"endpoint", nullptr}}));
  }
  EXPECT_TRUE(listed) << found.value().dump();

  // start_model finds the running container (first in list order) and
  // stops there; remove_model refuses because of it.
  EXPECT_EQ(ModelFixture::text(start("Tied")), "Tied is already running in container tie-running.");
  EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), "Tied"))),
            "ERROR: Cannot remove model Tied while container tie-running is running. Stop the container first.");
}

// Names the page might send: unsafe ones are refused before any script
// runs; odd but valid ones travel quoted, and nothing else is touched.
TEST_F(LocalLaunch, FolderNamesAreRefusedOrPassedSafely) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  prepare(docker, 23150, 23159);
  ContainerCleanup cleanup(docker);
  const std::string odd = "-rf it's \"odd\" $(touch pwned) ";
  cleanup.add("rf-it-s-odd-touch-pwned");
  fs::create_directories(models_ / odd);
  fs::create_directories(models_ / "keep");
  write_file(root_.path() / "outside", "x");
  // Anything run would leave a trace: a fake docker that records its calls.
  const std::string real_docker(trim(shell("command -v docker").output));
  ASSERT_FALSE(real_docker.empty());
  f_->home().add_program("docker", "echo \"$@\" >> " + shell_quote((root_.path() / "docker-calls").string()) +
                                       "; exec " + shell_quote(real_docker) + " \"$@\"");

  const std::vector<std::string> refused = {"",     ".",      "..",    "../outside", "a/b", "/",
                                            "a\\b", "x\ny",   std::string("x\0y", 3)};
  for (const auto& name : refused) {
    EXPECT_EQ(ModelFixture::text(start(name)), "ERROR: Please select a model first.") << name;
    EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), name))),
              "ERROR: Please select a model first.")
        << name;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "docker-calls"));
  EXPECT_TRUE(fs::exists(root_.path() / "outside"));

  EXPECT_EQ(ModelFixture::text(start(odd)),
            "Starting container rf-it-s-odd-touch-pwned on port 23150. vLLM can take a few minutes to load; the "
            "API will be at http://127.0.0.1:23150/v1");
  EXPECT_THAT(models_answer(docker, 23150), HasSubstr("\"id\":\"-rf it's \"odd\" $(touch pwned) \""));
  EXPECT_TRUE(f_->run(container_action(f_->state(), f_->server_id(), "rf-it-s-odd-touch-pwned", "stop")).ok());
  EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), odd))), "Removed " + odd + ".");
  EXPECT_FALSE(fs::exists(models_ / odd));
  EXPECT_TRUE(fs::exists(models_ / "keep"));
  EXPECT_FALSE(fs::exists(models_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace
}  // namespace vantorel
