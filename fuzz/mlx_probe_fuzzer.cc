// The local MLX check, against an expectation built without a JSON parser.
// The first byte picks the mode:
//  - even: the rest of the input describes a /v1/models answer (entries
//    that carry a text "id" and entries that do not, white space, an
//    optional byte-order mark). The document is written here by hand, so the
//    expected reply is known from the description alone: the ids in order,
//    joined by ", ", or the "invalid response" sentence when there are none,
//    or the "no server" sentence when a byte-order mark leads.
//  - odd: the rest is arbitrary output. A failing reply must carry one of
//    the two sentences.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_check.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

// A JSON string literal for `text` (valid UTF-8), written by hand.
std::string json_string(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void check_described_answer(std::string_view input) {
  using namespace vantorel;
  const bool bom = !input.empty() && (input[0] & 1);
  if (!input.empty()) input.remove_prefix(1);
  std::string document = bom ? "\xEF\xBB\xBF" : "";
  document += " {\"object\": \"list\", \"data\": [";
  std::vector<std::string> ids;
  bool first = true;
  while (input.size() >= 2) {
    const unsigned kind = static_cast<unsigned char>(input[0]) % 4;
    const size_t length = static_cast<unsigned char>(input[1]) % 16;
    input.remove_prefix(2);
    std::string text = utf8_lossy(input.substr(0, length));
    input.remove_prefix(std::min(length, input.size()));
    if (!first) document += ",\n";
    first = false;
    switch (kind) {
      case 0:
        document += "{\"id\": " + json_string(text) + ", \"object\": \"model\"}";
        ids.push_back(text);
        break;
      case 1:
        document += "{\"id\": " + std::to_string(length) + "}";
        break;
      case 2:
        document += json_string(text);
        break;
      default:
        document += "{\"name\": " + json_string(text) + "}";
        break;
    }
  }
  document += "]}\n";

  CheckReply reply = mlx_models_reply(document);
  if (bom) {
    FUZZ_CHECK(!reply.ok && reply.message == kNoLocalMlxServer);
    return;
  }
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? ", " : "") + ids[i];
  if (ids.empty()) {
    FUZZ_CHECK(!reply.ok && reply.message == kInvalidMlxResponse);
  } else {
    FUZZ_CHECK(reply.ok && reply.message == joined);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const bool described = (input[0] & 1) == 0;
  input.remove_prefix(1);
  if (described) {
    check_described_answer(input);
    return 0;
  }
  CheckReply reply = mlx_models_reply(utf8_lossy(input));
  if (!reply.ok) FUZZ_CHECK(reply.message == kNoLocalMlxServer || reply.message == kInvalidMlxResponse);
  return 0;
}
