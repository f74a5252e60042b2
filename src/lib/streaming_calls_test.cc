// Streaming calls through the headless tool's pipe, with the tests' own
// streaming commands (tests/support/test_stream_commands.h): event lines
// before the final line, cancel_call, and the end of input stopping calls.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/sse_test_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessPipe;

// Gives each test its own temporary directory, holding the model server's socket and the tool's
// configuration, so that no test sees another's files. The same server is reached over TCP or over
// the socket, depending on the word a test passes on.
class StreamingCalls : public ::testing::Test {
 protected:
  StreamingCalls() : dir_(make_dir()), server_(dir_ / "model.sock") {
    options_.config_dir = dir_ / "cfg";
    options_.program = VANTOREL_STREAMING_HEADLESS_PATH;
  }
  ~StreamingCalls() override { fs::remove_all(dir_); }
  static fs::path make_dir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/vantorel-stream-XXXXXX";
    return ::mkdtemp(pattern);
  }
  // `id` may be any JSON value: the tests use a string, numbers and an object. `where` travels as
  // "name" and the path to request as "prompt".
  Json events_call(const Json& id, const std::string& where, const std::string& target) {
    return Json{{"id", id}, {"command", "stream_events"}, {"args", {{"name", where}, {"prompt", target}}}};
  }
  std::string tcp() const { return "tcp:" + std::to_string(server_.port()); }
  std::string unix_socket() const { return "unix:" + server_.socket_path().string(); }

  // Must stay declared before server_: members are initialised in this order, and the server's
  // socket path is built from dir_.
  fs::path dir_;
  testing::SseTestServer server_;
  testing::HeadlessOptions options_;
};

TEST_F(StreamingCalls, EventLinesComeInOrderBeforeTheFinalLineAndOtherCommandsAreUnchanged) {
  HeadlessPipe tool(options_);
  tool.send(events_call("a", tcp(), "/slow"));
  tool.send(events_call(7, unix_socket(), "/sse"));
  tool.send(Json{{"id", "p"}, {"command", "platform_info"}});
  // Ending the input would stop the streams: read all three replies first.
  std::map<std::string, std::vector<Json>> by_id;
  // Only lines without "event" count, so the loop ends at the third final line however the calls'
  // lines interleave.
  for (int finals = 0; finals < 3;) {
    Json line = tool.next();
    ASSERT_TRUE(line.is_object()) << line;
    if (!line.contains("event")) ++finals;
    // The key is the id's JSON text, so the string "a" is filed under "\"a\"" with its quotes and
    // the number 7 under "7".
    by_id[line["id"].dump()].push_back(line);
  }
  tool.close_input();
  auto [rest, status] = tool.finish();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(by_id.size(), 3u);
  for (const char* id : {"\"a\"", "7"}) {
    const auto& got = by_id[id];
    // Three events and one final line.
    ASSERT_EQ(got.size(), 4u) << id;
    EXPECT_EQ(got[0]["event"], Json({{"data", R"({"n":1})"}})) << id;
    // The \n after "2," is a real line break inside the data: both lines must arrive as one event,
    // not two.
    EXPECT_EQ(got[1]["event"], Json({{"data", "{\"n\":2,\n\"more\"}"}})) << id;
    EXPECT_EQ(got[2]["event"], Json({{"data", "[DONE]"}})) << id;
    EXPECT_EQ(got[3]["ok"]["ending"], "complete") << id;
    EXPECT_EQ(got[3]["ok"]["events"], 3) << id;
    EXPECT_EQ(got[3].size(), 2u) << "a final line holds the id and ok only";
  }
  ASSERT_EQ(by_id["\"p\""].size(), 1u);
  EXPECT_TRUE(by_id["\"p\""][0].contains("ok"));
}

TEST_F(StreamingCalls, CancelCallStopsTheCallWhichStillGivesItsOwnReply) {
  HeadlessPipe tool(options_);
  tool.send(Json{{"id", 1}, {"command", "cancel_call"}, {"args", {{"callId", 5}}}});
  EXPECT_EQ(tool.next(), Json::parse(R"({"id":1,"error":"Nothing to stop."})"));
  tool.send(Json{{"id", 2}, {"command", "cancel_call"}, {"args", Json::object()}});
  EXPECT_EQ(tool.next(), Json::parse(R"({"id":2,"error":"Missing argument `callId`."})"));

  // Waiting for the first event shows that the call is running before it is cancelled. Its id is
  // an object, so callId has to match a whole JSON value.
  tool.send(events_call(Json{{"k", 1}}, unix_socket(), "/hold"));
  EXPECT_EQ(tool.next(), Json::parse(R"({"id":{"k":1},"event":{"data":"{\"n\":1}"}})"));
  tool.send(Json{{"id", 3}, {"command", "cancel_call"}, {"args", {{"callId", {{"k", 1}}}}}});
  // Two replies, in either order: the stop's own and the call's final line.
  std::map<std::string, Json> replies;
  for (int i = 0; i < 2; ++i) {
    Json line = tool.next();
    replies[line["id"].dump()] = line;
  }
  EXPECT_EQ(replies["3"], Json::parse(R"({"id":3,"ok":"Stopped."})"));
  EXPECT_EQ(replies[R"({"k":1})"]["ok"]["ending"], "stopped");
  EXPECT_TRUE(server_.wait_hold_closed(1)) << "the call closed its connection";
  tool.send(Json{{"id", 4}, {"command", "cancel_call"}, {"args", {{"callId", {{"k", 1}}}}}});
  EXPECT_EQ(tool.next(), Json::parse(R"({"id":4,"error":"Nothing to stop."})")) << "a call that replied is gone";

  // A stopped call ends its processes too.
  const fs::path pid_file = dir_ / "sleeper.pid";
  tool.send(Json{{"id", 6}, {"command", "stream_sleep"}, {"args", {{"name", pid_file.string()}}}});
  EXPECT_EQ(tool.next(), Json::parse(R"({"id":6,"event":{"started":true}})"));
  pid_t sleeper = 0;
  // Until the pid is written, a missing or empty file leaves sleeper at 0 and the read is tried
  // again.
  while (sleeper == 0) {
    std::ifstream(pid_file) >> sleeper;
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tool.send(Json{{"id", 8}, {"command", "cancel_call"}, {"args", {{"callId", 6}}}});
  replies.clear();
  for (int i = 0; i < 2; ++i) {
    Json line = tool.next();
    replies[line["id"].dump()] = line;
  }
  EXPECT_EQ(replies["8"], Json::parse(R"({"id":8,"ok":"Stopped."})"));
  EXPECT_EQ(replies["6"], Json::parse(R"({"id":6,"ok":{"stopped":true}})"));
  // Killed (the kill lands a moment after the reply): gone, or a zombie
  // nobody reaps here.
  auto state_of = [&] {
    // The file starts with pid, name and state, as in "4242 (sleep) S", so two words are skipped.
    // Once the process is gone the file can't be opened and the state stays empty.
    std::string state, ignored;
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    stat >> ignored >> ignored >> state;
    return state;
  };
  // Bounds the wait: a sleeper that outlives it fails the check below instead of hanging the test.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(state_of().empty() || state_of() == "Z") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(state_of().empty() || state_of() == "Z") << "the sleeper still runs: " << state_of();
}

TEST_F(StreamingCalls, EndOfInputStopsEveryStreamingCallAndEachReplies) {
  HeadlessPipe tool(options_);
  tool.send(events_call(1, tcp(), "/hold"));
  tool.send(events_call(2, unix_socket(), "/hold"));
  // One event from each call shows that both streams are open before the input ends.
  EXPECT_TRUE(tool.next().contains("event"));
  EXPECT_TRUE(tool.next().contains("event"));
  tool.close_input();
  auto [lines, status] = tool.finish();
  EXPECT_EQ(status, 0);
  // With both events already read, just the two final lines may remain.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line["ok"]["ending"], "stopped") << line;
  EXPECT_TRUE(server_.wait_hold_closed(2));
}

}  // namespace
}  // namespace vantorel
