// test_endpoint against stand-in model servers on the real test Docker
// engine, through the local shell and through the test sshd. The engine
// publishes ports inside its own network namespace; a relay per port makes
// them answer on this machine's 127.0.0.1, where the product's curl looks.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/endpoint_check.h"
#include "commands/model_test_fixture.h"
#include "commands/standin_container.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {
namespace {

using namespace vantorel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::uint16_t kFirstPort = 23510;  // a range no other engine test uses

// Processes whose command line holds `needle` (zombies count as gone).
std::vector<int> processes_holding(const std::string& needle) {
  std::vector<int> found;
  for (int pid : testing::all_pids()) {
    if (testing::read_proc_file(pid, "cmdline").find(needle) != std::string::npos && !process_gone(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

Json run_test(ModelFixture& f, const std::string& model, const std::string& prompt) {
  Outcome outcome = f.run(test_endpoint(f.state(), f.server_id(), model, prompt));
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  return outcome.ok() ? outcome.value() : Json();
}

TEST(TestEndpointReply, TheRateIsGivenOnlyWhenTheAnswerIsLongEnoughToMeasure) {
  struct Case {
    std::uint64_t tokens;
    double first_ms, total_ms;
    std::optional<double> rate;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {42, 180, 1180, 42.0, "Answered in 1.18 s (first token 0.18 s, 42.0 tokens/s)."},
           {64, 100, 300, 320.0, "Answered in 0.30 s (first token 0.10 s, 320 tokens/s)."},
           {3, 500, 1500, 3.0, "Answered in 1.50 s (first token 0.50 s, 3.0 tokens/s)."},
           {7, 1000, 1003, std::nullopt, "Answered in 1.00 s (first token 1.00 s; too short to measure tokens/s)."},
           {1, 200, 900, std::nullopt, "Answered in 0.90 s (first token 0.20 s; too short to measure tokens/s)."},
       }) {
    EndpointTestReply reply;
    reply.ok = true;
    reply.first_token_ms = c.first_ms;
    reply.total_ms = c.total_ms;
    reply.completion_tokens = c.tokens;
    reply.tokens_per_second = measured_rate(c.tokens, c.first_ms, c.total_ms);
    EXPECT_EQ(reply.tokens_per_second, c.rate) << c.message;
    EXPECT_EQ(answered_message(reply), c.message);
  }
}

TEST(TestEndpointEngine, AnswersTimingsHostilePromptsAndEachFailure) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  TempDir root("vantorel-endpoint");
  const fs::path models = root.path() / "models";
  StandIn answers(docker, models, "Answers", kFirstPort, "--chat-delay 1");
  StandIn refuses(docker, models, "Refuses", kFirstPort + 1, "--chat-mode error");
  StandIn crashes(docker, models, "Crashes", kFirstPort + 2, "--chat-mode plain");
  StandIn breaks(docker, models, "Breaks", kFirstPort + 3, "--chat-mode broken");
  StandIn deaf(docker, models, "Deaf", kFirstPort + 4, "--chat-mode deaf");
  StandIn renamed(docker, models, "Renamed", kFirstPort + 5, "--list-as Other");
  StandIn silent(docker, models, "Silent", kFirstPort + 6, "--chat-delay 600");
  fs::create_directories(models / "Idle");

  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through ssh" : "local");
    Server server = remote ? test_ssh_server(ssh) : local_test_server();
    server.models_directory = models.string();
    ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
    f.home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));

    // A full answer: the stand-in waits one second before its first chunk,
    // which the server-side clock must see; its usage chunk counts 7.
    Json ok = run_test(f, "Answers", "Say hello in one short sentence.");
    const std::string body = chat_request_body("Answers-served", "Say hello in one short sentence.", true);
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["models"], Json::array({"Answers-served"}));
    EXPECT_EQ(ok["reply"], "Echo: " + body);
    ASSERT_TRUE(ok["firstTokenMs"].is_number() && ok["totalMs"].is_number()) << ok.dump();
    EXPECT_GE(ok["firstTokenMs"].get<double>(), 1000);
    EXPECT_LT(ok["firstTokenMs"].get<double>(), 5000);
    EXPECT_GE(ok["totalMs"].get<double>(), ok["firstTokenMs"].get<double>());
    EXPECT_EQ(ok["completionTokens"], 7);
    EXPECT_TRUE(ok["tokensPerSecond"].is_number() || ok["tokensPerSecond"].is_null());
    EXPECT_THAT(ok["message"].get<std::string>(), ::testing::MatchesRegex(
        "Answered in [0-9]+\\.[0-9][0-9] s \\(first token [0-9]+\\.[0-9][0-9] s"
        "(, [0-9]+(\\.[0-9])? tokens/s|; too short to measure tokens/s)\\)\\."));
    EXPECT_EQ(ok["curl"], user_curl_command(remote ? "127.0.0.1" : "127.0.0.1", kFirstPort,
                                             chat_request_body("Answers-served", "Say hello in one short sentence.", false)));

    // Every character that means something to a shell or to JSON arrives
    // as typed, and runs nothing.
    const fs::path marker = root.path() / "ran";
    const std::string hostile = "  it's \"quoted\" \\back\\slash\nnew line\t$(touch " + marker.string() + ") `touch " +
                                marker.string() + "` ${HOME} $$ ; | & < > * ? ~ # é 漢字 🙂 \x7f end  ";
    Json echoed = run_test(f, "Answers", hostile);
    EXPECT_EQ(echoed["ok"], true) << echoed.dump();
    const std::string received = echoed["reply"].get<std::string>().substr(6);
    EXPECT_EQ(received, chat_request_body("Answers-served", hostile, true));
    Json parsed = Json::parse(received, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << received;
    EXPECT_EQ(parsed["messages"][0]["content"], hostile);
    EXPECT_EQ(parsed["max_tokens"], 64);
    EXPECT_EQ(parsed["stream"], true);
    EXPECT_FALSE(fs::exists(marker));

    struct Failure {
      std::string model;
      std::string message;
    };
    const std::vector<Failure> failures = {
        {"Idle", "Idle has no running container."},
        {"Missing", "Missing has no running container."},
        {"Deaf", "No model server answers on port " + std::to_string(deaf.port()) + "."},
        {"Renamed", "The server does not list Renamed-served."},
        {"Refuses", "The chat request failed: This model's maximum context length is 8 tokens."},
        {"Crashes", "The chat request failed: Internal Server Error."},
        {"Breaks", "The chat request failed: the reply stream ended before it was complete."},
    };
    for (const auto& failure : failures) {
      Json reply = run_test(f, failure.model, "hello");
      EXPECT_EQ(reply["ok"], false) << failure.model;
      EXPECT_EQ(reply["message"], failure.message) << reply.dump();
      EXPECT_EQ(reply["firstTokenMs"], nullptr) << failure.model;
    }

    // A server that never sends its first chunk: the command ends at its
    // limit and nothing it started keeps running.
    const auto started = std::chrono::steady_clock::now();
    f.state().time_limit_cap = std::chrono::seconds(6);
    Json silent_reply = run_test(f, "Silent", "hello");
    f.state().time_limit_cap.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(silent_reply["message"], "The model did not answer within 6 seconds.");
    const std::string request = "127.0.0.1:" + std::to_string(silent.port()) + "/v1/chat/completions";
    for (int i = 0; i < 50 && !processes_holding(request).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(processes_holding(request), std::vector<int>{});
  }
}

TEST(TestEndpointEngine, PromptOutsideTheLengthRuleRunsNothing) {
  Server server = local_test_server();
  server.models_directory = "/nonexistent";
  ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
  // Any script would leave this file behind.
  f.home().add_profile_line("touch " + shell_quote((f.home().home() / "ran").string()));
  for (const std::string& prompt : {std::string(""), std::string(" \n\t\u3000"), std::string(4001, 'x'),
                                    std::string(" ") + std::string(4001, 'y')}) {
    Outcome outcome = f.run(test_endpoint(f.state(), f.server_id(), "Any", prompt));
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "The prompt must hold 1 to 4000 characters.");
  }
  EXPECT_FALSE(fs::exists(f.home().home() / "ran"));
}

// The server's login environment as it often is on company hosts: a proxy
// for the outside world that does not exempt the loopback address (here one
// where nothing listens). Our requests to the model server go straight to it;
// and a server without curl is told as such.
TEST(TestEndpointEngine, TheServersProxyIsNotUsedAndAMissingCurlIsNamed) {
  VANTOREL_REQUIRE_TEST_DOCKER(docker);
  VANTOREL_REQUIRE_TEST_SSH(ssh);
  TempDir root("vantorel-endpoint-proxy");
  const fs::path models = root.path() / "models";
  StandIn answers(docker, models, "Proxied", kFirstPort + 7, "");
  // Every program of /usr/bin but curl.
  TempDir bin("vantorel-endpoint-bin");
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    if (entry.path().filename() != "curl") fs::create_symlink(entry.path(), bin.path() / entry.path().filename());
  }
  fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through ssh" : "local");
    Server server = remote ? test_ssh_server(ssh) : local_test_server();
    server.models_directory = models.string();
    ModelFixture f(HostProfile::for_os(HostOs::Linux), server);
    f.home().add_profile_line("export DOCKER_HOST=" + shell_quote(docker.host));
    f.home().add_profile_line("export http_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 no_proxy=");
    Json ok = run_test(f, "Proxied", "hello");
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["models"], Json::array({"Proxied-served"}));

    // The test sshd's own PATH comes after the profile: the local shell shows it.
    if (remote) continue;
    f.home().add_profile_line("export PATH=" + shell_quote(bin.path().string()) + ":/usr/local/bin:/usr/sbin");
    Json no_curl = run_test(f, "Proxied", "hello");
    EXPECT_EQ(no_curl["ok"], false);
    EXPECT_EQ(no_curl["message"], "The server has no curl, which the endpoint test needs: install curl on it.")
        << no_curl.dump();
  }
}

}  // namespace
}  // namespace vantorel
