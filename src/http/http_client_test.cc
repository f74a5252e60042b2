// The HTTP client against a server of the test's own, over TCP and over a
// Unix-domain socket: whole and trickled event streams, a cut stream, a
// silent server, an error status, no listener, and a stop mid-stream.
#include "http/http_client.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "endpoint/event_stream.h"
#include "support/sse_test_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::SseTestServer;

// What one exchange produced: its result, and the events decoded from the body pieces the sink was
// given.
struct Received {
  HttpResult result;
  std::vector<std::string> events;
};

// Runs each TEST_P once per transport against the same server, so both paths must give the same
// endings and sentences.
class HttpClient : public ::testing::TestWithParam<HttpEndpoint::Kind> {
 protected:
  HttpClient() : dir_(make_dir()), server_(dir_ / "model.sock") {}
  ~HttpClient() override { fs::remove_all(dir_); }

  static fs::path make_dir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/vantorel-http-XXXXXX";
    return ::mkdtemp(pattern);
  }

  HttpEndpoint endpoint() const {
    return GetParam() == HttpEndpoint::Kind::Tcp ? HttpEndpoint::loopback(server_.port())
                                                 : HttpEndpoint::unix_socket(server_.socket_path());
  }

  // Runs one exchange on a thread of its own; `during` runs on the test's
  // thread meanwhile (with the exchange's stop signal).
  Received get(const std::string& target, HttpLimits limits = {}, HttpEndpoint where = {},
               std::function<void(StopSignal&)> during = {}) {
    // A port of 0 marks the default argument and stands for the fixture's own server. A socket
    // endpoint or a real port is used as given.
    if (where.kind == HttpEndpoint::Kind::Tcp && where.port == 0) where = endpoint();
    auto stop = std::make_shared<StopSignal>();
    Received received;
    // Body pieces can break anywhere, even inside an event, so one reader has to see them all in
    // order.
    EventStreamReader reader;
    auto on_event = [&](std::string_view data) { received.events.emplace_back(data); };
    boost::asio::io_context io;
    HttpRequest request;
    request.target = target;
    request.bearer = "sekrit";
    // Nothing runs until io.run() below. The sink refers to locals of this function, which is
    // sound because the runner thread is joined before they go out of scope.
    auto done = boost::asio::co_spawn(
        io, http_exchange(where, request, limits, stop, [&](std::string_view piece) { reader.feed(piece, on_event); }),
        boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    if (during) during(*stop);
    // run() returns once the exchange has finished and no work is left. Joining first also makes
    // the events written on that thread visible here.
    runner.join();
    received.result = done.get();
    // Only a complete response may flush what the reader still holds; after a cut, a half-received
    // event must not count as one.
    if (received.result.ending == HttpResult::Ending::Complete) reader.finish(on_event);
    return received;
  }

  // Declared before server_, whose socket path is built from it during construction.
  fs::path dir_;
  SseTestServer server_;
};

// The second event holds a line break, which is how an event stream delivers an event sent as
// several data lines.
const std::vector<std::string> kAllEvents = {R"({"n":1})", "{\"n\":2,\n\"more\"}", "[DONE]"};

TEST_P(HttpClient, ReadsEventStreamsWholeOrTrickledAndSendsTheKeyOnlyAsBearer) {
  for (const char* target : {"/sse", "/slow"}) {
    Received got = get(target);
    EXPECT_EQ(got.result.ending, HttpResult::Ending::Complete) << target << ": " << got.result.error;
    EXPECT_EQ(got.result.status, 200);
    EXPECT_EQ(got.events, kAllEvents) << target;
    EXPECT_TRUE(got.result.body.empty()) << "a 2xx body goes to the sink";
  }
  auto heads = server_.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer sekrit\r\n"), std::string::npos) << heads[0];
  // "Bearer " is 7 characters long, so the first place the key occurs in the head must be right
  // after it.
  EXPECT_EQ(heads[0].find("sekrit"), heads[0].find("Bearer sekrit") + 7) << "the key appears once";
}

TEST_P(HttpClient, ErrorStatusKeepsItsBodyForTheMessage) {
  Received got = get("/error");
  EXPECT_EQ(got.result.ending, HttpResult::Ending::Complete);
  EXPECT_EQ(got.result.status, 401);
  EXPECT_NE(got.result.body.find("Invalid API key."), std::string::npos);
  // A sink was passed, yet a 401 body must bypass it and end up in result.body.
  EXPECT_TRUE(got.events.empty());
}

TEST_P(HttpClient, CutStreamSilentServerAndNoListenerFailWithASentence) {
  const std::string where = endpoint().describe();
  Received cut = get("/cut");
  EXPECT_EQ(cut.result.ending, HttpResult::Ending::Failed);
  // The head had arrived before the cut, so its status is kept although the exchange failed.
  EXPECT_EQ(cut.result.status, 200);
  EXPECT_EQ(cut.result.error, "The connection to " + where + " was lost.");
  // Events received in full before the cut are still delivered.
  EXPECT_EQ(cut.events, std::vector<std::string>{R"({"n":1})"});

  HttpLimits short_idle;
  // 300 ms keeps the test short and checks the fraction in the message, which reads "0.3 s".
  short_idle.idle = std::chrono::milliseconds(300);
  Received silent = get("/silent", short_idle);
  EXPECT_EQ(silent.result.ending, HttpResult::Ending::TimedOut);
  EXPECT_EQ(silent.result.error, "No answer from " + where + " within 0.3 s.");

  // Nothing is expected to listen on port 1, and the socket file is never created, so both
  // connects are refused at once.
  HttpEndpoint nobody = GetParam() == HttpEndpoint::Kind::Tcp ? HttpEndpoint::loopback(1)
                                                               : HttpEndpoint::unix_socket(dir_ / "missing.sock");
  Received refused = get("/sse", {}, nobody);
  EXPECT_EQ(refused.result.ending, HttpResult::Ending::Failed);
  EXPECT_TRUE(refused.result.error.starts_with("Could not connect to " + nobody.describe() + ": "))
      << refused.result.error;
}

TEST_P(HttpClient, StopClosesTheConnectionMidStream) {
  Received got = get("/hold", {}, {}, [&](StopSignal& stop) {
    // The server has sent its first event once its request is recorded;
    // stop whenever that is: before or after, the exchange ends as stopped.
    while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called from the test's thread while the exchange runs on the runner thread, as a user's stop
    // would be.
    stop.request_stop();
  });
  EXPECT_EQ(got.result.ending, HttpResult::Ending::Stopped) << got.result.error;
  // Seen from the server's side, this shows that the connection was really closed and not merely
  // abandoned by the client.
  EXPECT_TRUE(server_.wait_hold_closed(1)) << "the server saw the connection close";
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpClient,
                         ::testing::Values(HttpEndpoint::Kind::Tcp, HttpEndpoint::Kind::UnixSocket),
                         [](const auto& info) {
                           return info.param == HttpEndpoint::Kind::Tcp ? std::string("Tcp") : std::string("UnixSocket");
                         });

// Needs no server, because the path is refused before any connection. It also passes a null stop
// signal and no sink, both of which http_exchange accepts.
TEST(HttpClientPaths, OverlongSocketPathIsRefusedWithASentence) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, http_exchange(HttpEndpoint::unix_socket("/tmp/" + std::string(200, 'x')), {}, {}, nullptr),
      boost::asio::use_future);
  io.run();
  HttpResult result = done.get();
  EXPECT_EQ(result.ending, HttpResult::Ending::Failed);
  EXPECT_TRUE(result.error.starts_with("The socket path is too long: ")) << result.error;
}

}  // namespace
}  // namespace vantorel
