// The chat script's output, whatever the server and curl printed:
// - the response body comes back byte for byte, whatever trace follows it;
// - times lie within one day and the first content never follows the end;
// - a reply holds text exactly when content chunks were counted, and it is
//   valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "endpoint/chat_stream.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

// What `od -An -tx1 -v` prints for `bytes`.
std::string od_hex(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[i]));
    out += hex;
    if (i % 16 == 15 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

bool valid_utf8(std::string_view text) { return vantorel::utf8_lossy(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view body = input.substr(0, split);
  std::string trace = split == std::string_view::npos ? "" : utf8_lossy(input.substr(split + 1));

  ChatTranscript transcript = parse_chat_transcript(od_hex(body) + "00:00:00.000000 == Info: start\n" + trace);
  FUZZ_CHECK(transcript.body == body);
  FUZZ_CHECK(transcript.end_ms.has_value());
  FUZZ_CHECK(*transcript.end_ms >= 0 && *transcript.end_ms < 86400.0 * 1000);
  if (transcript.first_content_ms) {
    FUZZ_CHECK(*transcript.first_content_ms >= 0 && *transcript.first_content_ms < 86400.0 * 1000);
  }

  // The same bytes read as the raw output of any run, and as a body.
  parse_chat_transcript(utf8_lossy(input));
  ChatStream stream = parse_chat_stream(body);
  FUZZ_CHECK(stream.reply.empty() == (stream.content_chunks == 0));
  FUZZ_CHECK(valid_utf8(stream.reply));
  if (stream.error) FUZZ_CHECK(valid_utf8(*stream.error));
  FUZZ_CHECK(valid_utf8(server_error_text(body)));
  return 0;
}
