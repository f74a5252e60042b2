// Tunnels to a stand-in model on the real test Docker engine, through the
// real test sshd: the URL answers, listens on 127.0.0.1 only, comes back on
// the same port after its master is killed, refuses a taken port, closes;
// and the headless tool killed with SIGKILL leaves nothing listening.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/model_test_fixture.h"
#include "commands/standin_container.h"
#include "lib/dispatcher.h"
#include "models/model_rules.h"
#include "settings/settings_store.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kTunnelModelPort = 23710;  // a range no other engine test uses

// Runs a command by name with JSON arguments, so argument checking is exercised along with the
// command itself.
Outcome tunnel_command(ModelFixture& f, const std::string& command, Json args) {
  return f.run(run_named_command(f.state(), command, std::move(args)));
}

// What GET /v1/models gives through `url` (curl's own words when it fails).
std::string models_through(const std::string& url) {
  // --noproxy '*' keeps proxy settings in the environment from answering for the tunnel.
  return shell("curl -sS --noproxy '*' --max-time 10 " + shell_quote(url + "/models")).output;
}

// Whether anything listens on TCP `port`, on any address, and on which.
std::string listening_on(std::uint16_t port) {
  // Column 4 of ss is the local address and port. There is one output line per listener, and empty
  // text means nothing listens.
  return shell("ss -Hltn 'sport = :" + std::to_string(port) + "' | awk '{print $4}'").output;
}

// Polls every 100 ms and tests the condition at least once. The limit is looked at only between
// tries, so a slow condition can run past it.
template <class F>
bool within(std::chrono::seconds limit, F condition) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Follows one tunnel from open to close and open again. The steps build on each other: later ones
// reuse the port, URL and arguments of the first open, so their order matters.
TEST(TunnelsEngine, OpenAnswersHealsRefusesAndCloses) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  TempDir root("vantorel-tunnel");
  const fs::path models = root.path() / "models";
  StandIn served(docker, models, "Tunneled", kTunnelModelPort, "");
  // A model folder without a container, used for a refusal below.
  fs::create_directories(models / "Idle");
  Server server = test_ssh_server(ssh);
  server.models_directory = models.string();
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  const Json args{{"serverId", f.server_id()}, {"model", "Tunneled"}};

  Outcome opened = tunnel_command(f, "open_tunnel", args);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const Json& reply = opened.value();
  ASSERT_EQ(reply.size(), 3u) << reply.dump();
  ASSERT_TRUE(reply["localPort"].is_number_unsigned()) << reply.dump();
  const std::uint16_t port = reply["localPort"].get<std::uint16_t>();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // The model's own port is held here (by the relay that stands for the
  // server's): the first free one from 18000 up.
  EXPECT_GE(port, 18000);
  EXPECT_EQ(reply.begin().key(), "localPort");
  EXPECT_EQ(reply["url"], url);
  EXPECT_EQ(reply["message"], "Tunneled is at " + url + " on this computer.");
  EXPECT_TRUE(contains(models_through(url), "Tunneled-served")) << models_through(url);
  // The exact match also proves there is a single listener: a second one, on another address,
  // would add a line.
  EXPECT_EQ(listening_on(port), "127.0.0.1:" + std::to_string(port) + "\n") << "listens beyond 127.0.0.1";

  // Asked again: the same tunnel.
  Outcome again = tunnel_command(f, "open_tunnel", args);
  ASSERT_TRUE(again.ok()) << again.error();
  // open_tunnel finds the registered entry with its forward and remote port unchanged, and answers
  // from it. The forward count shows that no second one was made.
  EXPECT_EQ(again.value(), reply);
  EXPECT_EQ(f.state().ssh_connections().forwards().size(), 1u);

  Outcome listed = tunnel_command(f, "list_tunnels", Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  // remotePort is the port the container publishes, while localPort is the one chosen on this
  // computer.
  EXPECT_EQ(listed.value(), (Json{{"tunnels", Json::array({Json{{"serverId", f.server_id()},
                                                                 {"model", "Tunneled"},
                                                                 {"localPort", port},
                                                                 {"remotePort", kTunnelModelPort},
                                                                 {"url", url},
                                                                 {"state", "open"}}})}}));

  // Refusals, each with its sentence.
  struct Refusal {
    Json args;
    std::string text;
  };
  // "Other" asks for a port that is already taken, yet hears about its container, because the
  // served port is looked up before a local one is chosen. 80 is below the range, and "18000" is
  // text rather than a number; both get the same sentence.
  const Refusal refusals[] = {
      {{{"serverId", f.server_id()}, {"model", "Other"}, {"localPort", kTunnelModelPort}},
       "Other has no running container."},
      {{{"serverId", f.server_id()}, {"model", "Idle"}}, "Idle has no running container."},
      {{{"serverId", f.server_id()}, {"model", "../etc"}}, kSelectModelFirst},
      {{{"serverId", f.server_id()}, {"model", "Tunneled"}, {"localPort", 80}},
       "Argument `localPort` must be a whole number from 1024 to 65535."},
      {{{"serverId", f.server_id()}, {"model", "Tunneled"}, {"localPort", "18000"}},
       "Argument `localPort` must be a whole number from 1024 to 65535."},
  };
  for (const auto& refusal : refusals) {
    Outcome refused = tunnel_command(f, "open_tunnel", refusal.args);
    EXPECT_FALSE(refused.ok()) << refusal.args.dump();
    EXPECT_EQ(refused.error(), refusal.text) << refusal.args.dump();
  }

  // Its master killed (a dropped connection): back on the same port with
  // no command asking; "reconnecting" meanwhile.
  auto masters = f.state().ssh_connections().master_pids();
  // The tunnel has one master, which makes index 0 below the right process to kill.
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  // Waits until the old master has gone, so that the next answer cannot still come through it.
  ASSERT_TRUE(process_gone_soon(masters[0]));
  // Only the URL is polled here. No open_tunnel is sent, so the recovery has to happen by itself.
  EXPECT_TRUE(within(30s, [&] { return contains(models_through(url), "Tunneled-served"); }))
      << "the tunnel did not come back on port " << port;
  EXPECT_EQ(tunnel_command(f, "list_tunnels", Json::object()).value()["tunnels"][0]["state"], "open");

  Outcome closed = tunnel_command(f, "close_tunnel", args);
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed.value(), "Closed the tunnel to Tunneled.");
  // Checked at once, without polling: close_tunnel awaits cancel_forward before it replies, so the
  // port must be free by now.
  EXPECT_EQ(listening_on(port), "");
  Outcome none = tunnel_command(f, "close_tunnel", args);
  // The first close took the entry out of the registry, so the second finds nothing.
  EXPECT_EQ(none.error(), "No tunnel to Tunneled is open.");
  EXPECT_EQ(tunnel_command(f, "list_tunnels", Json::object()).value(), (Json{{"tunnels", Json::array()}}));

  // A free port asked for is the one used.
  Outcome asked = tunnel_command(f, "open_tunnel", Json{{"serverId", f.server_id()}, {"model", "Tunneled"}, {"localPort", port}});
  ASSERT_TRUE(asked.ok()) << asked.error();
  // The port was released by the close above. An asked port has no fallback in choose_local_port:
  // it is either used or refused, so any other number here would be wrong.
  EXPECT_EQ(asked.value()["localPort"], port);
}

// For a local server open_tunnel returns the container's own port before it reaches any SSH code.
// The reply has the same shape as a tunnel's, but no forward or registry entry is made.
TEST(TunnelsEngine, ThisComputerGivesTheModelsOwnEndpoint) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  TempDir root("vantorel-tunnel-local");
  const fs::path models = root.path() / "models";
  StandIn served(docker, models, "Here", kTunnelModelPort + 1, "");
  Server server = local_test_server();
  server.models_directory = models.string();
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  // Product scripts run in the local shell here, and this profile line points their docker at the
  // test engine.
  f.home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
  Outcome opened = tunnel_command(f, "open_tunnel", Json{{"serverId", f.server_id()}, {"model", "Here"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(kTunnelModelPort + 1) + "/v1";
  EXPECT_EQ(opened.value(), (Json{{"localPort", kTunnelModelPort + 1},
                                  {"url", url},
                                  {"message", "Here is at " + url + " on this computer."}}));
  EXPECT_TRUE(f.state().ssh_connections().forwards().empty());
  EXPECT_EQ(tunnel_command(f, "list_tunnels", Json::object()).value(), (Json{{"tunnels", Json::array()}}));
}

// The headless tool killed with SIGKILL while a tunnel is open: the
// masters' lifeline ends them, and with them the tunnel's listener.
TEST(TunnelsEngine, KilledHeadlessToolLeavesNothingListening) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  TempDir root("vt-tkill");
  const fs::path models = root.path() / "models";
  StandIn served(docker, models, "Killed", kTunnelModelPort + 2, "");
  Server server = test_ssh_server(ssh);
  server.models_directory = models.string();
  fs::create_directories(root.path() / "config");
  Settings settings;
  // The tool is a separate process, so it learns of the server from a settings file written before
  // it starts, not from a fixture.
  settings.servers = {server};
  settings.selected_server_id = server.id;
  // write_settings returns an error or nothing, so false means the file was written.
  ASSERT_FALSE(write_settings(root.path() / "config", settings));
  const std::string request = "{\"id\":1,\"command\":\"open_tunnel\",\"args\":{\"serverId\":\"" +
                              server.id.to_string() + "\",\"model\":\"Killed\"}}";
  // The tool reads a named pipe in the background, and opening descriptor 3 waits until it has
  // done so. Descriptor 3 stays open after the request, since closing it would end the tool's
  // input early. The loop waits up to 600 × 0.1 s, about 60 seconds, for the reply with id 1; then
  // the tool is killed and its output printed.
  ShellResult run = shell(
      "cd " + shell_quote(root.path().string()) + " || exit 1\nmkfifo in\n" +
      "PATH=" + shell_quote(path_with_ssh_wrapper(ssh, std::getenv("PATH"))) + " " + shell_quote(VANTOREL_HEADLESS_PATH) +
      " --config-dir config <in >out 2>err & tool=$!\nexec 3>in\necho " + shell_quote(request) + " >&3\n" +
      "for i in $(seq 600); do grep -q '\"id\":1' out && break; sleep 0.1; done\n"
      "kill -KILL $tool\nwait $tool\ncat out\n");
  const std::string out = run.output;
  auto at = out.find("\"localPort\":");
  ASSERT_NE(at, std::string::npos) << out;
  // 12 is the length of "localPort": with its quotes and colon, so atoi starts right after the
  // colon and stops at the first character that is not a digit.
  const int port = std::atoi(out.c_str() + at + 12);
  ASSERT_GT(port, 0) << out;
  // Polled, because the listener goes away only once the master has noticed that the tool is dead.
  EXPECT_TRUE(within(30s, [&] { return listening_on(static_cast<std::uint16_t>(port)).empty(); }))
      << "port " << port << " still listens: " << listening_on(static_cast<std::uint16_t>(port));
}

}  // namespace
}  // namespace vantorel
