// The in-use guard of remove_model: first with scripted servers (which
// engines it asks and what it makes of their answers), then on the real
// engines, where a folder served by Podman beside Docker and a marker's
// text inside a mount path once let a served folder be deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "support/run_task.h"
#include "support/scripted_runner.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The runner is given answers under these script fragments, and the first test searches the sent
// scripts for the same ones, so a script reworded without updating them breaks the scripted cases.
// The two listing fragments differ only in the engine's word, and neither contains the other.
constexpr const char* kInventory = "podman info >/dev/null";
constexpr const char* kDockerListing = "ids=$(docker ps -aq)";
constexpr const char* kPodmanListing = "ids=$(podman ps -aq)";
constexpr const char* kRemoval = "rm -rf --";

// A listing of one running container serving `source` at /model.
std::string serving_listing(const std::string& name, const std::string& source) {
  // One record has the name with a leading slash, running flag, image, ports, mounts as
  // source>target; and the command as JSON. After the marker line comes name|status, without the
  // slash. With "qwen" and "/srv/models/Qwen" the mount field reads /srv/models/Qwen>/model; and
  // the flag "true" is what lets the record block a removal.
  return "/" + name + "|true|vllm|8001,|" + source + ">/model;|[\"--model\",\"/model\"]\n__STATUS__\n" + name +
         "|Up 2 minutes\n";
}

// An engine that answered and has no containers. It can't be the empty string, which a Case reads
// as an engine that is never asked.
const std::string kEmptyListing = "__STATUS__\n";
const std::string kDaemonDown = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
                                "daemon running?";

// Each row removes the folder Qwen with a fresh runner and state, then checks two things: the
// reply, and which of the two listings and the removal script were sent.
TEST(RemovalGuardScripted, AsksEveryEngineAndReadsMarkersOnlyAsLines) {
  struct Case {
    const char* what;
    std::string inventory;
    std::string docker;  ///< the Docker listing's output (exit 0), or empty: never asked
    std::string podman;  ///< the Podman listing's output (exit 0), or empty: never asked
    // Matched as a prefix, so a row may stop before the fixed explanation and the engine's text,
    // as the last row does.
    std::string reply;
  };
  // Also works as a flag: a row whose reply equals this string is the only kind that expects the
  // removal script to be sent.
  const std::string removed = "Removed Qwen.";
  // In the mount path row the source lies outside /srv/models and still blocks the removal,
  // because serving_refusal compares only the folder name model_folder_of returns. If the path's
  // text were taken for a marker and the listing became no_docker, the completeness check would
  // pass over it and the folder would go.
  const Case cases[] = {
      {"Podman beside Docker serves it", "podman\ndocker\n", kEmptyListing,
       serving_listing("qwen-p", "/srv/models/Qwen"),
       "ERROR: Cannot remove model Qwen while container qwen-p is running. Stop the container first."},
      {"Docker beside Podman serves it", "podman\ndocker\n", serving_listing("qwen-d", "/srv/models/Qwen"),
       kEmptyListing, "ERROR: Cannot remove model Qwen while container qwen-d is running. Stop the container first."},
      {"a marker's text inside a mount path is no marker", "docker\n",
       serving_listing("qwen", "/srv/x__NO_DOCKER__/Qwen"),
       "", "ERROR: Cannot remove model Qwen while container qwen is running. Stop the container first."},
      {"both engines list nothing", "podman\ndocker\n", kEmptyListing, kEmptyListing, removed},
      {"no engine at all", "", "", "", removed},
      {"Podman's stand-in docker is Podman", "podman\npodman-docker\n", "", kEmptyListing, removed},
      {"a Podman that cannot run beside Docker holds nothing", "podman-unanswered\ndocker\n", kEmptyListing, "",
       removed},
      {"a Podman that cannot run as the only engine is asked", "podman-unanswered\n", "",
       "Error: cannot connect to Podman\n", "ERROR: Cannot remove model Qwen: the container list could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir config("vantorel-config");
    Server server = local_test_server();
    server.models_directory = "/srv/models";
    auto runner = std::make_shared<ScriptedRunner>();
    // Podman text that starts with "Error" comes with exit status 125, other Podman text with 0,
    // so only the last row has a listing that fails.
    runner->answer(kInventory, c.inventory)
        .answer(kDockerListing, c.docker)
        .answer(kPodmanListing, c.podman, c.podman.starts_with("Error") ? 125 : 0)
        .answer(kRemoval, "");
    auto state = scripted_state(config.path(), server, runner);
    Outcome outcome = run_task(remove_model(*state, server.id.to_string(), "Qwen"));
    // A success carries its sentence as a JSON string and a failure as plain error text; the
    // prefix lets one column of the table hold both.
    std::string reply = outcome.ok() ? outcome.value().get<std::string>() : "ERROR: " + outcome.error();
    EXPECT_THAT(reply, ::testing::StartsWith(c.reply));
    std::string sent;
    for (const auto& script : runner->scripts()) {
      if (contains(script, kDockerListing)) sent += "docker ";
      if (contains(script, kPodmanListing)) sent += "podman ";
      if (contains(script, kRemoval)) sent += "removal";
    }
    // "podman ", "docker " and "removal" are seven characters each, so the length counts the
    // scripts whatever their order. Two empty engines give 21, while a refusal after asking both
    // gives 14.
    std::string expected = std::string(c.podman.empty() ? "" : "podman ") + (c.docker.empty() ? "" : "docker ") +
                           (c.reply == removed ? "removal" : "");
    // The listings are asked in whichever order; what matters is which.
    EXPECT_EQ(sent.size(), expected.size()) << sent;
    // Length alone would accept one word in place of another, and presence alone would accept a
    // repeat. Together they pin the set: a Docker listing sent twice before a removal would give
    // 28 characters instead of 21.
    for (const char* word : {"docker", "podman", "removal"}) {
      EXPECT_EQ(contains(sent, word), contains(expected, word)) << sent;
    }
  }
}

// The engine's sentence, once, and none of the script's own marker lines,
// wherever a failed listing is shown.
TEST(RemovalGuardScripted, AFailedListingShowsTheEnginesSentenceOnce) {
  TempDir config("vantorel-config");
  Server server = local_test_server();
  server.models_directory = "/srv/models";
  auto runner = std::make_shared<ScriptedRunner>();
  // The output holds the marker line and the sentence twice, with exit status 1.
  // unverified_refusal appends the listing's text as it stands, so the marker and the repeat have
  // to be gone before the text gets there.
  runner->answer(kInventory, "docker\n").answer(kDockerListing, "__STATUS__\n" + kDaemonDown + "\n" + kDaemonDown + "\n", 1);
  auto state = scripted_state(config.path(), server, runner);
  Outcome outcome = run_task(remove_model(*state, server.id.to_string(), "Qwen"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "Cannot remove model Qwen: the container list could not be read, so it is not known whether a container "
            "is serving it. Nothing was removed. " + kDaemonDown);
}

// A server that cannot be asked which engines it has keeps its folder, and
// the refusal carries ssh's own sentence.
TEST(RemovalGuardScripted, AServerThatCannotBeAskedKeepsTheFolder) {
  TempDir config("vantorel-config");
  Server server = local_test_server();
  server.models_directory = "/srv/models";
  auto runner = std::make_shared<ScriptedRunner>();
  // 255 is the status ssh itself returns when it can't connect, as opposed to the status of a
  // remote command.
  runner->answer(kInventory, "ssh: connect to host gpu1 port 22: Connection refused\n", 255);
  auto state = scripted_state(config.path(), server, runner);
  Outcome outcome = run_task(remove_model(*state, server.id.to_string(), "Qwen"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "Cannot remove model Qwen: the container list could not be read, so it is not known whether a container "
            "is serving it. Nothing was removed. ssh: connect to host gpu1 port 22: Connection refused");
  // Only the engine query went out: with no answer to it, neither a listing nor the removal script
  // may follow.
  EXPECT_EQ(runner->scripts().size(), 1u);
}

// This computer with both test engines: the Docker engine as `docker`, the
// Podman service as `podman`.
class RemovalGuardOnDockerAndPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    auto docker = test_docker_from_env();
    const char* podman_host = std::getenv("VANTOREL_TEST_PODMAN_HOST");
    const char* podman_image = std::getenv("VANTOREL_TEST_PODMAN_IMAGE");
    // FAIL and GTEST_SKIP both return from SetUp, so the dereference below is reached only with
    // all three settings present. The test body is then not run, but TearDown still is, and finds
    // both name lists empty.
    if (!docker || !podman_host || !podman_image) {
      if (services_required()) FAIL() << missing_service_message("Docker engine and Podman service");
      GTEST_SKIP() << missing_service_message("Docker engine and Podman service");
    }
    docker_ = *docker;
    podman_host_ = podman_host;
    podman_image_ = podman_image;
  }
  // Runs after a failed ASSERT too. The results are ignored, since a test may already have removed
  // its container. Members are destroyed only after this, so the containers go before the
  // directory they mount.
  void TearDown() override {
    for (const auto& name : podman_containers_) podman("rm -f -t 0 " + shell_quote(name));
    for (const auto& name : docker_containers_) shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker rm -f " + shell_quote(name));
  }
  // The profile lines point the commands under test at both test engines. The tests' own engine
  // calls set the host variable themselves.
  std::unique_ptr<ModelFixture> fixture(const fs::path& models) {
    fs::create_directories(models);
    Server server = local_test_server();
    server.models_directory = models.string();
    auto f = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Linux), server);
    f->home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker_.host));
    f->home().add_profile_line("export CONTAINER_HOST=" + shell_quote(podman_host_));
    return f;
  }
  // The arguments are pasted into a shell line as they are, so callers must quote each name and
  // path.
  ShellResult podman(const std::string& args) {
    return shell("CONTAINER_HOST=" + shell_quote(podman_host_) + " podman " + args);
  }

  TestDocker docker_;
  std::string podman_host_, podman_image_;
  TempDir root_{"vantorel-guard"};
  std::vector<std::string> podman_containers_, docker_containers_;
};

TEST_F(RemovalGuardOnDockerAndPodman, AFolderServedByPodmanBesideDockerIsKept) {
  auto f = fixture(root_.path() / "models");
  const fs::path folder = root_.path() / "models" / "Guarded";
  fs::create_directories(folder);
  // The process id keeps names apart when several test processes share one engine.
  const std::string name = "vantorel-guard-" + std::to_string(::getpid());
  // Registered before the run, so a container that was created but failed to start is removed as
  // well, although the ASSERT leaves the test early.
  podman_containers_.push_back(name);
  ShellResult run = podman("run -d --name " + shell_quote(name) + " -v " + shell_quote(folder.string()) + ":/model " +
                           shell_quote(podman_image_));
  ASSERT_EQ(run.status, 0) << run.output;

  // The reply names the container, so it must come from a Podman record; a listing that merely
  // failed would give the other refusal.
  EXPECT_EQ(ModelFixture::text(f->run(remove_model(f->state(), f->server_id(), "Guarded"))),
            "ERROR: Cannot remove model Guarded while container " + name + " is running. Stop the container first.");
  EXPECT_TRUE(fs::exists(folder));

  // The same call succeeds once the container is gone, which shows that nothing else was holding
  // the folder.
  podman("rm -f -t 0 " + shell_quote(name));
  EXPECT_EQ(ModelFixture::text(f->run(remove_model(f->state(), f->server_id(), "Guarded"))), "Removed Guarded.");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RemovalGuardOnDockerAndPodman, AMarkersTextInAMountPathKeepsTheGuardOn) {
  // The marker's text is in a parent directory, so it appears in the mount source the engine
  // reports while the folder's own name stays plain.
  const fs::path models = root_.path() / "x__NO_DOCKER__" / "models";
  auto f = fixture(models);
  const fs::path folder = models / "Marked";
  fs::create_directories(folder);
  const std::string name = "vantorel-marked-" + std::to_string(::getpid());
  docker_containers_.push_back(name);
  ShellResult run = shell("DOCKER_HOST=" + shell_quote(docker_.host) + " docker run -d --name " + shell_quote(name) +
                          " -v " + shell_quote(folder.string()) + ":/model " + shell_quote(docker_.image));
  ASSERT_EQ(run.status, 0) << run.output;

  EXPECT_EQ(ModelFixture::text(f->run(remove_model(f->state(), f->server_id(), "Marked"))),
            "ERROR: Cannot remove model Marked while container " + name + " is running. Stop the container first.");
  EXPECT_TRUE(fs::exists(folder));
}

// The real Docker client with no daemon behind its socket: the Models view
// (and the Fleet row, which shows the same discovery), the removal refusal
// and the Docker card show Docker's sentence once, and no marker.
TEST(DaemonDown, ViewsShowTheSentenceOnceAndNoMarker) {
  TempDir root("vantorel-daemon-down");
  fs::create_directories(root.path() / "models" / "Qwen");
  Server server = local_test_server();
  server.models_directory = (root.path() / "models").string();
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  // Nothing creates this socket, so the client fails to connect whatever engine the machine runs.
  const std::string socket = (root.path() / "docker.sock").string();
  f.home().add_profile_line("export DOCKER_HOST=" + shell_quote("unix://" + socket));
  // Stops at the socket path, leaving out the question Docker adds after it, so occurrences counts
  // the part that identifies this failure.
  const std::string sentence = "Cannot connect to the Docker daemon at unix://" + socket;

  auto occurrences = [](const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  };
  Outcome found = f.run(discover_models(f.state(), f.server_id()));
  // Discovery succeeds as a whole even with the engine down; the failure is reported inside
  // "errors".
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_FALSE(found.value()["errors"].empty()) << found.value().dump();
  for (const auto& error : found.value()["errors"]) {
    EXPECT_THAT(error.get<std::string>(), Not(HasSubstr("__")));
    EXPECT_LE(occurrences(error.get<std::string>(), sentence), 1u) << error;
  }
  // The loop allows each entry at most one copy; counting over the whole dump also catches the
  // sentence repeated across entries or in another field.
  EXPECT_EQ(occurrences(found.value().dump(), sentence), 1u) << found.value().dump();

  Outcome removal = f.run(remove_model(f.state(), f.server_id(), "Qwen"));
  ASSERT_FALSE(removal.ok());
  EXPECT_THAT(removal.error(), Not(HasSubstr("__")));
  EXPECT_EQ(occurrences(removal.error(), sentence), 1u) << removal.error();
  EXPECT_TRUE(fs::exists(root.path() / "models" / "Qwen"));

  // The check also returns a successful outcome here, with Docker's sentence in "message" rather
  // than in error().
  Outcome checked = f.run(check_docker(f.state(), f.server_id()));
  ASSERT_TRUE(checked.ok()) << checked.error();
  const std::string message = checked.value()["message"];
  EXPECT_THAT(message, Not(HasSubstr("__")));
  EXPECT_EQ(occurrences(message, sentence), 1u) << message;
}

// Podman refuses a whole inspect batch, printing no record, when one of its
// containers is removed while the batch runs ("does not exist in database",
// recorded from the real service; too quick a window to hit on purpose).
// The container serving the folder is still listed, seen by the views, and
// keeps the folder from being deleted.
TEST(PodmanBatchRace, AContainerGoneMidInspectHidesNoOther) {
  TempDir root("vantorel-podman-race");
  fs::create_directories(root.path() / "models" / "Qwen");
  Server server = local_test_server();
  server.models_directory = (root.path() / "models").string();
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  const std::string source = (root.path() / "models" / "Qwen").string();
  // Answers --version as Podman does; any other docker call prints nothing and exits with 1.
  f.home().add_program("docker", "[ \"$1\" = --version ] && echo 'podman version 4.3.1'");
  // `ps -aq` prints two ids and any other `ps` prints name and status. `inspect --format F
  // 5e11aaaa 9d0cbbbb` has five arguments, so it fails with 125 and no record. With one id there
  // are four, and $4 is the id: 5e11aaaa gets its record, 9d0cbbbb still fails. The serving
  // container is therefore found only by asking for the ids one at a time. The source path sits
  // inside single quotes and must not contain one.
  f.home().add_program(
      "podman",
      "case $1 in\n"
      "  info) echo 4.3.1 ;;\n"
      "  ps) case \"$*\" in *-aq*) printf '5e11aaaa\\n9d0cbbbb\\n' ;; *) echo 'qwen|Up 2 minutes' ;; esac ;;\n"
      "  inspect)\n"
      "    if [ $# -gt 4 ]; then\n"
      "      echo 'Error: container 9d0cbbbb does not exist in database: no such container' >&2; exit 125\n"
      "    fi\n"
      "    case $4 in\n"
      "      5e11aaaa) echo '/qwen|true|vllm|8001,|" + source + ">/model;|[\"--model\",\"/model\"]' ;;\n"
      "      *) echo \"Error: no such container $4\" >&2; exit 125 ;;\n"
      "    esac ;;\n"
      "esac");

  Outcome listed = f.run(list_containers(f.state(), f.server_id()));
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The vanished container is left out, neither listed as an empty entry nor turned into an error
  // for the whole list.
  ASSERT_EQ(listed.value().size(), 1u) << listed.value().dump();
  EXPECT_EQ(listed.value()[0]["name"], "qwen");
  // The status text comes from `ps` and the rest from `inspect`, so this also shows the two
  // outputs were joined, "/qwen" with "qwen".
  EXPECT_EQ(listed.value()[0]["status"], "Up 2 minutes");

  Outcome found = f.run(discover_models(f.state(), f.server_id()));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value()["folders"][0]["container"], "qwen") << found.value().dump();

  Outcome removal = f.run(remove_model(f.state(), f.server_id(), "Qwen"));
  // serving_refusal looks for a running container in all listings before it checks that they are
  // complete, so the refusal names qwen even if the vanished id leaves the listing incomplete. A
  // success is dumped as JSON, so a wrong removal shows its reply in the failure.
  EXPECT_EQ(removal.ok() ? removal.value().dump() : removal.error(),
            "Cannot remove model Qwen while container qwen is running. Stop the container first.");
  EXPECT_TRUE(fs::exists(source));
}

}  // namespace
}  // namespace vantorel
