/*
 * Checks the readers of chat output against literal inputs. The transcript tests join hex lines,
 * made from a known body by a small dump helper, with a literal trace, and compare the body,
 * statuses, messages and times. The stream tests parse response bodies directly, one of them that
 * same body, and the last test covers error bodies. The tests share only constants, so their order
 * does not matter.
 */
#include "endpoint/chat_stream.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// curl 7.88's trace of a chunked stream whose first content comes 300 ms
// after the role chunk; od's rendering of the same body comes first.
constexpr std::string_view kBody =
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"H\xc3\xa9llo\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"completion_tokens\":7}}\n\n"
    "data: [DONE]\n\n";

// Renders each byte as a space and two hex digits, 16 to a line. A short last line gets its line
// feed too, so a trace appended to the result starts on a line of its own.
std::string od(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    // The cast stops sign extension where char is signed: 0xc3 must print as c3, not as ffffffc3
    // cut to fit the buffer.
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[i]));
    out += hex;
    if (i % 16 == 15 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

constexpr std::string_view kTrace =
    "23:59:59.900000 == Info:   Trying 127.0.0.1:18999...\n"
    "23:59:59.900700 => Send header, 149 bytes (0x95)\n"
    "0000: POST /v1/chat/completions HTTP/1.1\n"
    "0093: \n"
    "23:59:59.955489 <= Recv header, 17 bytes (0x11)\n"
    "0000: HTTP/1.1 200 OK\n"
    "23:59:59.955607 <= Recv data, 71 bytes (0x47)\n"
    "0000: 41\n"
    "0004: data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}.\n"
    "0044: .\n"
    "00:00:00.200000 <= Recv data, 60 bytes (0x3c)\n"
    "0000: 36\n"
    "0004: data: {\"choices\":[{\"delta\":{\"content\":\"H..llo\"}}]}..\n"
    "00:00:00.456351 <= Recv data, 153 bytes (0x99)\n"
    "0000: data: {\"choices\":[],\"usage\":{\"completion_tokens\":7}}..data: [DONE]..\n"
    "00:00:00.500000 == Info: Connection #0 to host 127.0.0.1 left intact\n"
    "__VANTOREL_CURL_EXIT__ 0\n";

TEST(ChatTranscript, BodyStatusAndTimesAcrossMidnight) {
  ChatTranscript t = parse_chat_transcript(od(kBody) + std::string(kTrace));
  EXPECT_EQ(t.body, kBody);
  EXPECT_EQ(t.http_status, 200);
  EXPECT_EQ(t.curl_exit, 0);
  EXPECT_EQ(t.curl_messages, "");
  ASSERT_TRUE(t.first_content_ms && t.end_ms);
  // The clock wraps between start and content: 00:00:00.2 less 23:59:59.9 is 300 ms only once a
  // day is added. The role chunk, about 56 ms in, has empty content and must not count.
  EXPECT_NEAR(*t.first_content_ms, 300, 0.01);
  // Taken from the last trace line, 00:00:00.5, as the status line after it carries no time.
  EXPECT_NEAR(*t.end_ms, 600, 0.01);
}

TEST(ChatTranscript, ContentKeySplitAcrossReadsTimesTheLaterRead) {
  std::string trace =
      "10:00:00.000000 == Info: start\n"
      "10:00:00.100000 <= Recv data, 10 bytes (0xa)\n"
      "0000: data: {\"choices\":[{\"delta\":{\"content\": \"\"}}]}....data: {\"choices\":[{\"delta\":{\"con\n"
      "10:00:00.250000 <= Recv data, 10 bytes (0xa)\n"
      "0000: tent\" : \"x\"}}]}\n"
      "10:00:01.000000 == Info: end\n";
  ChatTranscript t = parse_chat_transcript(trace);
  EXPECT_EQ(t.body, "");
  // The read at 100 ms holds an empty content and then only the start of a key, "con". Key and
  // text are complete only with the read at 250 ms, so that is the time expected.
  EXPECT_NEAR(t.first_content_ms.value_or(-1), 250, 0.01);
  EXPECT_NEAR(t.end_ms.value_or(-1), 1000, 0.01);
}

TEST(ChatTranscript, CurlFailureAndGarbage) {
  ChatTranscript t = parse_chat_transcript(
      "10:00:00.000000 == Info: Failed to connect\n"
      "curl: (7) Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server\n"
      "__VANTOREL_CURL_EXIT__ 7\n");
  EXPECT_EQ(t.curl_exit, 7);
  EXPECT_EQ(t.curl_messages, "curl: (7) Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server");
  EXPECT_FALSE(t.first_content_ms);

  // The 6x disqualifies the second line as hex, so even its valid 61 must not reach the body. Both
  // lines become messages, and trimming leaves the space that starts the second.
  ChatTranscript nothing = parse_chat_transcript("sh: 1: od: not found\n 6x 61\n");
  EXPECT_EQ(nothing.body, "");
  EXPECT_FALSE(nothing.curl_exit);
  EXPECT_FALSE(nothing.end_ms);
  EXPECT_EQ(nothing.curl_messages, "sh: 1: od: not found\n 6x 61");
}

TEST(ChatStream, EventsUsageAndEnd) {
  ChatStream s = parse_chat_stream(kBody);
  EXPECT_EQ(s.reply, "H\xc3\xa9llo");
  // Neither the role chunk's empty content nor the usage chunk's empty choices count.
  EXPECT_EQ(s.content_chunks, 1u);
  EXPECT_EQ(s.completion_tokens, 7u);
  EXPECT_TRUE(s.finished);
  EXPECT_FALSE(s.error);
}

// A cut-off event or a body that is not JSON sets no error; it shows only as a reply that never
// finished.
TEST(ChatStream, ShapesServersSend) {
  struct Case {
    std::string body;
    std::string reply;
    std::uint64_t chunks;
    bool finished;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      // CRLF lines, no space after the colon, comments, a null content.
      {": ping\r\ndata:{\"choices\":[{\"delta\":{\"content\":null}}]}\r\n\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"
       "\r\n\r\ndata: [DONE]\r\n\r\n",
       "a", 1, true, std::nullopt},
      // Cut off: no [DONE].
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choi", "a", 1, false, std::nullopt},
      // An error event in the stream.
      {"data: {\"error\":{\"object\":\"error\",\"message\":\"out of memory\"}}\n\n", "", 0, false, "out of memory"},
      // A whole completion from a server that ignored "stream".
      {"{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"whole\"}}],\"usage\":{\"completion_tokens\":2}}",
       "whole", 1, true, std::nullopt},
      {"", "", 0, false, std::nullopt},
      {"<html>bad gateway</html>", "", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    ChatStream s = parse_chat_stream(c.body);
    EXPECT_EQ(s.reply, c.reply) << c.body;
    EXPECT_EQ(s.content_chunks, c.chunks) << c.body;
    EXPECT_EQ(s.finished, c.finished) << c.body;
    EXPECT_EQ(s.error, c.error) << c.body;
  }
}

TEST(ServerErrorText, MessageOfJsonErrorElseTrimmedBody) {
  EXPECT_EQ(server_error_text(R"({"object":"error","message":"Too long.","type":"BadRequestError","code":400})"),
            "Too long.");
  EXPECT_EQ(server_error_text(R"({"error":{"message":"The model `x` does not exist."}})"), "The model `x` does not exist.");
  EXPECT_EQ(server_error_text(R"({"error":"not found"})"), "not found");
  EXPECT_EQ(server_error_text("\n  Internal Server Error \r\n"), "Internal Server Error");
  // JSON with neither a message nor an error member comes back whole, like plain text.
  EXPECT_EQ(server_error_text(R"({"detail":"x"})"), R"({"detail":"x"})");
}

}  // namespace
}  // namespace vantorel
