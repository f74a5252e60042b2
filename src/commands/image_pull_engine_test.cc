// image_status and pull_image against real engines: a private registry
// (support/test_registry.h) behind a slow relay, the test Docker engine and
// the test Podman service, each through the local shell and through the
// test sshd. Suites whose names hold "Podman" run in the Podman stage.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "docker/image_pull.h"
#include "support/headless_client.h"
#include "support/test_registry.h"
#include "util/shell_quote.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// 40 MB at 5 MB/s: about 8 s a pull, long enough to watch.
constexpr int kLayerMegabytes = 40;
constexpr std::uint64_t kRelayRate = 5'000'000;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// How many processes run the engine's pull of `image` right now.
int engine_pulls_of(const std::string& image) {
  int count = 0;
  for (int pid : all_pids()) {
    std::string cmdline = read_proc_file(pid, "cmdline");
    std::vector<std::string> args;
    for (std::size_t pos = 0; pos < cmdline.size();) {
      std::size_t end = cmdline.find('\0', pos);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(pos, end - pos));
      pos = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "pull" && args[i + 1] == image) ++count;
    }
  }
  return count;
}

class PullFixture : public ::testing::TestWithParam<bool> {
 protected:
  // Sets the test up for one engine; false when it was skipped or failed.
  bool prepare(bool podman) {
    podman_ = podman;
    const bool remote = GetParam();
    tag_ = std::string(podman ? "p" : "d") + (remote ? "r" : "l") + std::to_string(::getpid());
    std::string netns, source, cli;
    if (podman) {
      std::string host = env_or_empty("VANTOREL_TEST_PODMAN_HOST"), bin = env_or_empty("VANTOREL_TEST_PODMAN_BIN");
      netns = env_or_empty("VANTOREL_TEST_PODMAN_NETNS");
      source = env_or_empty("VANTOREL_TEST_PODMAN_IMAGE");
      if (host.empty() || bin.empty() || netns.empty() || source.empty()) return missing("Podman service");
      cli = "CONTAINER_HOST=" + shell_quote(host) + " CONTAINERS_CONF=" +
            shell_quote(env_or_empty("VANTOREL_TEST_PODMAN_CONF")) + " podman";
      profile_ = {"export PATH=" + shell_quote(bin) + ":\"$PATH\"", "export CONTAINER_HOST=" + shell_quote(host)};
    } else {
      auto docker = test_docker_from_env();
      if (!docker) return missing("Docker engine");
      netns = docker->netns;
      source = docker->image;
      cli = "DOCKER_HOST=" + shell_quote(docker->host) + " docker";
      profile_ = {"export DOCKER_HOST=" + shell_quote(docker->host)};
    }
    Server server = local_test_server();
    if (remote) {
      auto ssh = test_ssh_from_env();
      const std::string podman_port = env_or_empty("VANTOREL_TEST_SSH_PODMAN_PORT");
      if (!ssh || (podman && podman_port.empty())) return missing("sshd");
      use_ssh_wrapper(*ssh);
      server = test_ssh_server(*ssh);
      if (podman) server.port = static_cast<std::uint16_t>(std::atoi(podman_port.c_str()));
      ssh_ = *ssh;
    }
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    for (const auto& line : profile_) f_->home().add_profile_line(line);

    registry_ = std::make_unique<TestRegistry>(cli, netns, kRelayRate);
    if (auto error = registry_->start()) {
      ADD_FAILURE() << *error;
      return false;
    }
    if (auto error = registry_->push(source, "big-" + tag_ + ":1", kLayerMegabytes)) {
      ADD_FAILURE() << *error;
      return false;
    }
    image_ = registry_->reference("big-" + tag_ + ":1");
    f_->edit_settings([&](Settings& s) { s.vllm.image = "  " + image_ + "\n"; });
    return true;
  }
  bool missing(const std::string& service) {
    if (services_required()) ADD_FAILURE() << missing_service_message(service);
    else [&] { GTEST_SKIP() << missing_service_message(service); }();
    return false;
  }
  void TearDown() override {
    // The jobs' files in the shared remote home; a local one goes with its
    // fake home.
    if (ssh_ && !image_.empty()) {
      shell("rm -f " + shell_quote((ssh_->remote_home / ".cache/vantorel/pulls").string()) + "/" +
            shell_quote(pull_job_key(image_)) + ".*");
    }
    registry_.reset();  // removes the pulled images
  }

  Json reply(Task<Outcome> task) {
    Outcome outcome = f_->run(std::move(task));
    if (!outcome.ok()) return "ERROR: " + outcome.error();
    return outcome.value();
  }
  Json status(std::optional<std::string> image = std::nullopt) {
    return reply(image_status(f_->state(), f_->server_id(), std::move(image)));
  }

  // Polls the status until the image is there (or two minutes pass),
  // checking that the layer counts only grow; returns whether a poll saw
  // the pull running with its layers known. With `most_pulls`, counts the
  // engine's pull processes at every poll that finds the pull running and
  // keeps the highest count.
  bool watch_until_present(Json& last, int* most_pulls = nullptr) {
    bool saw_layers = false;
    std::uint64_t done = 0, total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      last = status();
      if (!last.is_object()) break;
      if (last["layersTotal"].is_number()) {
        EXPECT_GE(last["layersDone"].get<std::uint64_t>(), done) << last.dump();
        EXPECT_GE(last["layersTotal"].get<std::uint64_t>(), total) << last.dump();
        EXPECT_LE(last["layersDone"].get<std::uint64_t>(), last["layersTotal"].get<std::uint64_t>());
        done = last["layersDone"];
        total = last["layersTotal"];
        if (last["pulling"] == true) saw_layers = true;
      }
      if (most_pulls && last["pulling"] == true) *most_pulls = std::max(*most_pulls, engine_pulls_of(image_));
      if (last["present"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return saw_layers;
  }

  void missing_pulling_present_joined_refused() {
    const Json fresh{{"image", image_}, {"present", false},  {"pulling", false}, {"layersDone", nullptr},
                     {"layersTotal", nullptr}, {"doneBytes", nullptr}, {"totalBytes", nullptr}, {"message", ""}};
    EXPECT_EQ(status(), fresh);

    EXPECT_EQ(reply(pull_image(f_->state(), f_->server_id())), "Pulling " + image_ + ".");
    // A second request while it runs joins it: still one engine pull.
    EXPECT_EQ(reply(pull_image(f_->state(), f_->server_id(), image_)), "Pulling " + image_ + ".");
    // The engine's client starts behind nohup and a shell, which a loaded
    // machine may not have reached yet when the reply comes.
    int pulls = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pulls == 0 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      pulls = engine_pulls_of(image_);
    }
    EXPECT_EQ(pulls, 1);

    // A second pull that the join failed to prevent may start after the
    // first was seen: the count goes on at every poll of the running pull,
    // which lasts seconds, until the image is there.
    Json last;
    int most_pulls = pulls;
    EXPECT_TRUE(watch_until_present(last, &most_pulls)) << "no poll saw the pull with its layers";
    EXPECT_EQ(most_pulls, 1) << "a second engine pull ran beside the first";
    EXPECT_EQ(last["present"], true) << last.dump();
    EXPECT_EQ(last["pulling"], false);
    EXPECT_EQ(last["layersDone"], 2) << last.dump();
    EXPECT_EQ(last["layersTotal"], 2);
    EXPECT_EQ(last["message"], "");
    EXPECT_EQ(reply(pull_image(f_->state(), f_->server_id())), image_ + " is already on this server.");

    // A tag the registry lacks fails with the engine's own line, at once
    // and on the next status.
    const std::string missing_tag = registry_->reference("big-" + tag_ + ":nope");
    Json refused = reply(pull_image(f_->state(), f_->server_id(), missing_tag));
    EXPECT_THAT(refused.get<std::string>(), ::testing::StartsWith("ERROR: Error"));
    EXPECT_THAT(refused.get<std::string>(), HasSubstr("manifest unknown"));
    Json after = status(missing_tag);
    EXPECT_EQ(after["present"], false);
    EXPECT_EQ(after["pulling"], false);
    EXPECT_EQ("ERROR: " + after["message"].get<std::string>(), refused.get<std::string>());

    // A name no engine takes: the engine's words.
    Json bad = status("not a name");
    EXPECT_THAT(bad.get<std::string>(), HasSubstr("invalid reference format"));
  }

  void pull_outlives_the_tool() {
    HeadlessOptions options;
    TempDir config("vantorel-headless-config");
    options.config_dir = config.path();
    options.env["HOME"] = f_->home().home().string();
    if (ssh_) options.env["PATH"] = path_with_ssh_wrapper(*ssh_, env_or_empty("PATH"));
    Settings settings = f_->state().settings.copy();
    auto replies = run_headless(
        options, {Json{{"id", 1}, {"command", "save_settings"}, {"args", {{"settings", to_json(settings)}}}},
                  Json{{"id", 2}, {"command", "pull_image"}, {"args", {{"serverId", f_->server_id()}}}}});
    EXPECT_EQ(reply_with_id(replies, 2), (Json{{"id", 2}, {"ok", "Pulling " + image_ + "."}}));
    // The tool has exited; the pull goes on without it.
    Json last;
    EXPECT_TRUE(watch_until_present(last));
    EXPECT_EQ(last["present"], true) << last.dump();
  }

  bool podman_ = false;
  std::string tag_;
  std::vector<std::string> profile_;
  std::optional<TestSsh> ssh_;
  std::unique_ptr<ModelFixture> f_;
  std::unique_ptr<TestRegistry> registry_;
  std::string image_;
};

std::string where(const ::testing::TestParamInfo<bool>& info) { return info.param ? "ThroughSsh" : "Local"; }

class ImagePull : public PullFixture {};
class PodmanImagePull : public PullFixture {};

TEST_P(ImagePull, MissingThenPullingThenPresentJoinedAndRefused) {
  if (prepare(false)) missing_pulling_present_joined_refused();
}
TEST_P(ImagePull, PullOutlivesTheTool) {
  if (prepare(false)) pull_outlives_the_tool();
}
TEST_P(PodmanImagePull, MissingThenPullingThenPresentJoinedAndRefused) {
  if (prepare(true)) missing_pulling_present_joined_refused();
}
TEST_P(PodmanImagePull, PullOutlivesTheTool) {
  if (prepare(true)) pull_outlives_the_tool();
}

INSTANTIATE_TEST_SUITE_P(Engine, ImagePull, ::testing::Bool(), where);
INSTANTIATE_TEST_SUITE_P(Engine, PodmanImagePull, ::testing::Bool(), where);

}  // namespace
}  // namespace vantorel
