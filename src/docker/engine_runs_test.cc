// The engine memory of a destination, on a local server whose `docker` and
// `podman` are fakes that log their calls.
#include "docker/engine_runs.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine is asked once, kept while runs succeed, and asked again after
// a run that failed; each script is written for the answer, and the
// compatibility command's notice is no part of an answer.
TEST(EngineMemory, AskedOnceThenAgainAfterAFailedRun) {
  ModelFixture f(HostProfile::for_os(HostOs::Linux), local_test_server());
  const std::string calls = (f.home().home() / "calls").string();
  f.home().add_program("docker", "echo \"docker $*\" >>'" + calls + "'\n"
                                 "[ \"$1\" = --version ] && echo 'podman version 4.9.3'\n"
                                 "echo 'Emulate Docker CLI using podman. Create /etc/containers/nodocker to quiet msg.' >&2");
  f.home().add_program("podman", "echo \"podman $*\" >>'" + calls + "'\n"
                                 "case $1 in info) echo 4.9.3; docker notice ;; stop) echo 'Error: no container x' >&2; exit 125 ;; esac");
  AppState& s = f.state();
  const std::string& id = f.server_id();

  auto check = [&] { return f.run(check_docker(s, id)).value(); };
  EXPECT_EQ(check(), (Json{{"ok", true}, {"message", "Podman 4.9.3"}}));
  EXPECT_EQ(check(), (Json{{"ok", true}, {"message", "Podman 4.9.3"}}));
  EXPECT_FALSE(f.run(container_action(s, id, "x", "stop")).ok());
  EXPECT_EQ(check(), (Json{{"ok", true}, {"message", "Podman 4.9.3"}}));
  EXPECT_EQ(read_all(calls),
            "docker --version\n"
            "podman info --format {{.Version.Version}}\n"
            "docker notice\n"
            "podman info --format {{.Version.Version}}\n"
            "docker notice\n"
            "podman stop x\n"
            "docker --version\n"
            "podman info --format {{.Version.Version}}\n"
            "docker notice\n");
}

// A server that cannot be reached answers the command with ssh's own text
// from the one attempt, and nothing is remembered for it.
TEST(EngineMemory, AnUnreachableServerIsReportedFromTheOneAttempt) {
  Server server = local_test_server();
  server.kind = ServerKind::Remote;
  server.hostname = "127.0.0.1";
  server.port = 1;  // nothing listens on port 1 here
  server.username = "nobody";
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  Json reply = f.run(check_docker(f.state(), f.server_id())).value();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["message"].get<std::string>().find("Connection refused"), std::string::npos) << reply.dump();
  EXPECT_EQ(f.state().engines.find(engine_destination(f.state(), server)), std::nullopt);
}

}  // namespace
}  // namespace vantorel
