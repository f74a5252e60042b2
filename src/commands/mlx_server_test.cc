// The local MLX server path, exercised on Linux with the macOS profile:
// fake Python interpreters (shell scripts) stand in for mlx_lm and serve,
// exit or stay silent on a loopback port of their own per test. ctest runs
// the tests side by side, and a readiness probe takes an answer from
// whichever server holds the port: two tests on one port see each other's
// server as their own (and their own then fails to listen).
#include "commands/mlx_server.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "support/headless_client.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Serves {"data":[{"id": <model folder name>}]} on 127.0.0.1:<--port> after
// a short delay, like mlx_lm once its weights are loaded.
constexpr const char* kServingPython = R"(printf '%s\n' "$@" > "$0.args"
echo $$ > "$0.pid"
model= port=
while [ $# -gt 0 ]; do
  case "$1" in --model) shift; model=$1 ;; --port) shift; port=$1 ;; esac
  shift
done
sleep 0.3
exec python3 -c '
import http.server, json, os, sys
body = json.dumps({"object": "list", "data": [{"id": os.path.basename(sys.argv[1])}]}).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[2])), Handler).serve_forever()
' "$model" "$port")";

// Never answers; leaves a child of its own so a stop must take the group.
constexpr const char* kSilentPython = R"(echo $$ > "$0.pid"
sleep 600 &
echo $! > "$0.child"
wait)";

int read_pid(const fs::path& file) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool answers(std::uint16_t port) {
  return shell("curl -sS --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/v1/models").output.find(
             "\"data\"") != std::string::npos;
}

class MlxServerConcurrency : public ::testing::Test {
 protected:
  // A Mac's "This Computer" with models in ~/models and the interpreter at
  // ~/mlx/python, served on `port`.
  void prepare(std::uint16_t port, const char* python_body, int attempts, int interval_ms) {
    port_ = port;
    // Said here rather than as a puzzling stage later on.
    EXPECT_FALSE(answers(port)) << "a server already answers on port " << port << ": does another test use it?";
    Server server = testing::local_test_server();
    server.models_directory = " ~/models/ ";
    f_ = std::make_unique<ModelFixture>(HostProfile::for_os(HostOs::Macos), server);
    home_ = f_->home().home();
    for (const char* model : {"Alpha", "Beta", "Gamma"}) fs::create_directories(home_ / "models" / model);
    fs::create_directories(home_ / "mlx");
    write_python(python_body);
    f_->edit_settings([&](Settings& s) {
      s.mlx.python_path = "  ~/mlx/python ";
      s.mlx.port = port;
    });
    f_->state().mlx_timing = MlxTiming{attempts, std::chrono::milliseconds(interval_ms)};
    // Docker has no business here: a fake one leaves a trace if asked.
    f_->home().add_program("docker", "echo \"$@\" >> \"$HOME/docker-calls\"; exit 1");
  }
  void write_python(const char* body) {
    write_file(python(), std::string("#!/bin/sh\n") + body + "\n");
    fs::permissions(python(), fs::perms::owner_all);
  }
  fs::path python() const { return home_ / "mlx" / "python"; }
  std::string start(const std::string& model) { return ModelFixture::text(f_->run(start_model(state(), id(), model))); }
  std::string stop() { return ModelFixture::text(f_->run(stop_local_model(state()))); }
  std::string remove(const std::string& model) {
    return ModelFixture::text(f_->run(remove_model(state(), id(), model)));
  }
  Json discover() {
    Outcome found = f_->run(discover_models(state(), id()));
    EXPECT_TRUE(found.ok()) << found.error();
    return found.value();
  }
  AppState& state() { return f_->state(); }
  const std::string& id() const { return f_->server_id(); }
  std::string ready_text() const { return "MLX server ready at http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  std::uint16_t port_ = 0;
  fs::path home_;
  std::unique_ptr<ModelFixture> f_;
};

TEST_F(MlxServerConcurrency, ServesReplacesAndStops) {
  prepare(23171, kServingPython, 150, 100);

  ASSERT_EQ(start("Alpha"), ready_text());
  std::ifstream args_file(python().string() + ".args");
  std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "-m\nmlx_lm\nserver\n--model\n" + (home_ / "models" / "Alpha").string() +
                      "\n--host\n127.0.0.1\n--port\n23171\n");
  const int alpha = read_pid(python().string() + ".pid");

  const std::string endpoint = "http://127.0.0.1:23171/v1";
  EXPECT_EQ(discover(), Json::parse(R"({"folders":[
      {"name":"Alpha","container":null,"running":true,"endpoint":")" + endpoint + R"("},
      {"name":"Beta","container":null,"running":false,"endpoint":null},
      {"name":"Gamma","container":null,"running":false,"endpoint":null}],
    "running":[{"name":"Alpha","source":"MLX server · port 23171","endpoint":")" + endpoint + R"("}],
    "images":[],"errors":[]})"));

  EXPECT_EQ(remove("Alpha"), "ERROR: Cannot remove model Alpha while it is running. Stop it first.");
  EXPECT_TRUE(fs::exists(home_ / "models" / "Alpha"));
  EXPECT_EQ(remove("Gamma"), "Removed Gamma.");

  // Loading another model replaces the first.
  ASSERT_EQ(start("Beta"), ready_text());
  EXPECT_TRUE(process_gone_soon(alpha));
  const int beta = read_pid(python().string() + ".pid");
  EXPECT_NE(beta, alpha);
  EXPECT_EQ(discover()["running"][0]["name"], "Beta");

  // A missing model folder or interpreter leaves the running server alone.
  EXPECT_EQ(start("Gone"), "ERROR: Local model was not found at: " + (home_ / "models" / "Gone").string());
  f_->edit_settings([](Settings& s) { s.mlx.python_path = "~/mlx/missing"; });
  EXPECT_EQ(start("Alpha"), "ERROR: MLX runtime was not found at: " + (home_ / "mlx" / "missing").string());
  EXPECT_FALSE(process_gone(beta));
  EXPECT_TRUE(answers(23171));
  EXPECT_EQ(discover()["running"][0]["name"], "Beta");

  EXPECT_EQ(stop(), "Stopped Beta");
  EXPECT_TRUE(process_gone_soon(beta));
  EXPECT_FALSE(answers(23171));
  EXPECT_EQ(stop(), "ERROR: No local model running.");
  EXPECT_EQ(discover()["running"], Json::array());
  EXPECT_FALSE(fs::exists(home_ / "docker-calls"));
}

TEST_F(MlxServerConcurrency, AServerThatEndsOrCannotStartLeavesTheSlotEmpty) {
  prepare(23172, "exit 3", 50, 100);
  EXPECT_EQ(start("Alpha"), "ERROR: MLX server exited (exit code 3).");
  EXPECT_EQ(stop(), "ERROR: No local model running.");

  write_python("kill -9 $$");
  EXPECT_EQ(start("Alpha"), "ERROR: MLX server exited (signal 9 (SIGKILL)).");
  EXPECT_EQ(discover()["running"], Json::array());

  fs::permissions(python(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(start("Alpha"), "ERROR: Unable to start MLX server: Permission denied");
  EXPECT_EQ(stop(), "ERROR: No local model running.");

  // Without MLX on this host the slot is never filled.
  ModelFixture linux_host(HostProfile::for_os(HostOs::Linux), testing::local_test_server());
  EXPECT_EQ(ModelFixture::text(linux_host.run(stop_local_model(linux_host.state()))),
            "ERROR: No local model running.");
}

TEST_F(MlxServerConcurrency, ASilentServerIsReportedAndStaysUntilStopped) {
  prepare(23173, kSilentPython, 3, 100);
  EXPECT_EQ(start("Alpha"), "ERROR: MLX server did not become ready on port 23173");
  const int leader = read_pid(python().string() + ".pid");
  const int child = read_pid(python().string() + ".child");
  EXPECT_FALSE(process_gone(leader));
  EXPECT_EQ(discover()["folders"][0]["running"], true);
  EXPECT_EQ(stop(), "Stopped Alpha");
  EXPECT_TRUE(process_gone_soon(leader));
  EXPECT_TRUE(process_gone_soon(child));
}

// model_status on a Mac's "This Computer" reads the MLX slot and probes the
// local server; Docker is never asked.
TEST_F(MlxServerConcurrency, StatusFollowsTheLocalServerThroughTheSlot) {
  prepare(23175, kSilentPython, 3, 100);
  auto status = [&](const std::string& model) {
    Outcome outcome = f_->run(model_status(state(), id(), model));
    return outcome.ok() ? outcome.value() : Json("ERROR: " + outcome.error());
  };
  EXPECT_EQ(status("Alpha")["stage"], "absent");
  EXPECT_EQ(start("Alpha"), "ERROR: MLX server did not become ready on port 23175");
  Json starting = status("Alpha");
  EXPECT_EQ(starting["stage"], "starting");
  EXPECT_EQ(starting["container"], nullptr);
  EXPECT_EQ(starting["endpoint"], "http://127.0.0.1:23175/v1");
  EXPECT_GE(starting["upSeconds"].get<std::int64_t>(), 0);
  EXPECT_EQ(status("Beta")["stage"], "absent");
  EXPECT_EQ(status("../Alpha"), "ERROR: Please select a model first.");

  const int leader = read_pid(python().string() + ".pid");
  ASSERT_GT(leader, 0);
  ::kill(leader, SIGTERM);
  for (int i = 0; i < 100 && status("Alpha")["stage"] != "exited"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Json exited = status("Alpha");
  EXPECT_EQ(exited["stage"], "exited");
  EXPECT_EQ(exited["exitCode"], 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(home_ / "docker-calls"));

  write_python(kServingPython);
  state().mlx_timing = MlxTiming{150, std::chrono::milliseconds(100)};
  ASSERT_EQ(start("Beta"), ready_text());
  // Each status asks the server again; a slow machine (a sanitizer build)
  // may miss one probe, so it gets a few.
  Json beta = status("Beta");
  for (int i = 0; i < 20 && beta["stage"] != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    beta = status("Beta");
  }
  EXPECT_EQ(beta["stage"], "ready") << beta.dump();
  EXPECT_EQ(status("Alpha")["stage"], "absent");
}

// The readiness wait lets go of the slot while it sleeps and probes, so a
// stop (and discovery) gets through at once; the wait then runs out.
TEST_F(MlxServerConcurrency, TheReadinessWaitDoesNotHoldTheSlot) {
  prepare(23174, kSilentPython, 40, 100);
  std::future<Outcome> starting = f_->start(start_model(state(), id(), "Alpha"));
  const int leader = read_pid(python().string() + ".pid");
  ASSERT_GT(leader, 0);
  EXPECT_EQ(discover()["running"][0]["name"], "Alpha");
  EXPECT_EQ(stop(), "Stopped Alpha");
  EXPECT_NE(starting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(process_gone_soon(leader));
  EXPECT_EQ(ModelFixture::text(starting.get()), "ERROR: MLX server did not become ready on port 23174");
}

// The headless tool with the macOS profile and short timing: the same
// path through the dispatcher, and the server does not outlive the tool.
TEST_F(MlxServerConcurrency, HeadlessToolServesWithTheMacProfile) {
  prepare(23176, kServingPython, 150, 100);
  Settings settings = state().settings.copy();
  TempDir config("vantorel-config");
  HeadlessOptions options;
  options.config_dir = config.path();
  options.extra_args = {"--host", "macos", "--mlx-attempts", "150", "--mlx-interval-ms", "100"};
  options.env["HOME"] = home_.string();
  auto replies = run_headless(options, {Json{{"id", 1}, {"command", "save_settings"}, {"args", {{"settings", to_json(settings)}}}},
                                        Json{{"id", 2}, {"command", "start_model"},
                                             {"args", {{"serverId", id()}, {"model", "Alpha"}}}}});
  EXPECT_EQ(reply_with_id(replies, 2), (Json{{"id", 2}, {"ok", ready_text()}}));
  const int pid = read_pid(python().string() + ".pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone_soon(pid));
}

}  // namespace
}  // namespace vantorel
