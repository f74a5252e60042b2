// What the model commands make of servers without Docker, without a models
// directory, or whose Docker engine does not answer. The local shell is
// real; its PATH is cut down to a folder holding just the programs a case
// needs, so "no docker" is a real missing program.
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

class ModelCommandsWithoutDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = root_.path() / "models";
    fs::create_directories(models_ / "Qwen");
    fs::create_directories(models_ / "llama");
    Server server = testing::local_test_server();
    server.models_directory = models_.string();
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    // Only find and rm: `command -v docker` fails as on a machine without it.
    for (const char* tool : {"find", "rm"}) {
      std::string real(trim(shell(std::string("command -v ") + tool).output));
      fs::create_symlink(real, f_->home().fake_bin() / tool);
    }
    f_->home().add_profile_line("PATH=" + shell_quote(f_->home().fake_bin().string()) + "; export PATH");
  }
  void set_models_directory(const std::string& dir) {
    f_->edit_settings([&](Settings& s) { s.servers.front().models_directory = dir; });
  }
  Json discover() {
    Outcome found = f_->run(discover_models(f_->state(), f_->server_id()));
    EXPECT_TRUE(found.ok()) << found.error();
    return found.value();
  }
  std::string start(const std::string& model) {
    return ModelFixture::text(f_->run(start_model(f_->state(), f_->server_id(), model)));
  }

  TempDir root_{"vantorel-models"};
  fs::path models_;
  std::unique_ptr<ModelFixture> f_;
};

TEST_F(ModelCommandsWithoutDocker, DiscoveryListsFoldersAndReportsMissingDocker) {
  EXPECT_EQ(discover(), Json::parse(R"({"folders":[
      {"name":"llama","container":null,"running":false,"endpoint":null},
      {"name":"Qwen","container":null,"running":false,"endpoint":null}],
    "running":[],"images":[],"errors":["Docker is not available on this machine."]})"));
  EXPECT_EQ(start("Qwen"), "ERROR: Docker is not available on this machine.");
  // No container check is possible, so nothing blocks the removal.
  EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), "Qwen"))), "Removed Qwen.");
  EXPECT_FALSE(fs::exists(models_ / "Qwen"));
}

TEST_F(ModelCommandsWithoutDocker, FolderProblemsGoToErrorsInOrder) {
  set_models_directory("   ");
  Json found = discover();
  EXPECT_EQ(found["errors"], Json::parse(R"(["Model Directory is not configured. Set it in Settings.",
                                              "Docker is not available on this machine."])"));
  EXPECT_EQ(found["folders"], Json::array());
  EXPECT_EQ(start("Qwen"), "ERROR: Model Directory is not configured. Set it in Settings.");
  EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), "Qwen"))),
            "ERROR: Model Directory is not configured. Set it in Settings.");

  // The setting is quoted back exactly as stored.
  const std::string missing = " " + (root_.path() / "no such dir").string() + "/ ";
  set_models_directory(missing);
  EXPECT_EQ(discover()["errors"][0], "Model directory not found: " + missing);

  // A scan that fails otherwise carries the shell's own words.
  set_models_directory(models_.string());
  fs::remove(f_->home().fake_bin() / "find");
  f_->home().add_program("find", "echo 'find: cannot read the disk' >&2; exit 1");
  EXPECT_EQ(discover()["errors"][0], "Failed to discover models: find: cannot read the disk");
}

// A docker client whose engine is down prints its complaint after the
// status marker: no containers, and the complaint itself lands in errors.
TEST_F(ModelCommandsWithoutDocker, AnEngineThatDoesNotAnswerIsReportedVerbatim) {
  const std::string real(trim(shell("command -v docker").output));
  ASSERT_FALSE(real.empty());
  fs::create_symlink(real, f_->home().fake_bin() / "docker");
  f_->home().add_profile_line("DOCKER_HOST=" + shell_quote("unix://" + (root_.path() / "no.sock").string()) +
                              "; export DOCKER_HOST");
  Json found = discover();
  ASSERT_EQ(found["errors"].size(), 1u) << found.dump();
  EXPECT_THAT(found["errors"][0].get<std::string>(), HasSubstr("Cannot connect to the Docker daemon"));
  EXPECT_EQ(found["folders"].size(), 2u);
  EXPECT_EQ(found["images"], Json::array());
}

// Deleting a folder cannot be undone, so a removal goes ahead only when the
// listing proves no running container serves it (or there is no Docker at
// all). Each fake engine below hides what runs from the listing.
TEST_F(ModelCommandsWithoutDocker, ARemovalThatCannotSeeTheContainersDeletesNothing) {
  struct Case {
    const char* what;
    const char* docker;
  };
  const Case cases[] = {
      {"engine down", "echo 'Cannot connect to the Docker daemon at unix:///x.sock.' >&2; exit 1"},
      {"names it cannot read",
       "case \"$1 $2\" in 'ps -aq') echo abc ;; 'ps -a') echo 'qwen|Up 2 minutes' ;;\n"
       "  inspect*) echo 'qwen|true|img|8001,|/m/Qwen>/model;|[\"--model\",\"/model\"]' ;; esac"},
      {"time-out", "sleep 30"},
  };
  f_->state().time_limit_cap = std::chrono::seconds(2);
  fs::create_symlink(std::string(trim(shell("command -v sleep").output)), f_->home().fake_bin() / "sleep");
  for (const auto& c : cases) {
    f_->home().add_program("docker", c.docker);
    std::string reply = ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), "Qwen")));
    EXPECT_THAT(reply, ::testing::StartsWith("ERROR: Cannot remove model Qwen: the container list could not be "
                                             "read, so it is not known whether a container is serving it. "
                                             "Nothing was removed."))
        << c.what;
    EXPECT_TRUE(fs::exists(models_ / "Qwen")) << c.what;
  }

  // An engine that answers and lists nothing proves the folder is free.
  f_->home().add_program("docker", "exit 0");
  EXPECT_EQ(ModelFixture::text(f_->run(remove_model(f_->state(), f_->server_id(), "Qwen"))), "Removed Qwen.");
  EXPECT_FALSE(fs::exists(models_ / "Qwen"));
}

}  // namespace
}  // namespace vantorel
