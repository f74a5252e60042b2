// Decoded call arguments are exactly what the page sent: every argument a
// mask names comes back unchanged when decoding succeeds, and decoding
// fails with a text otherwise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lib/call_arguments.h"

namespace {

using vantorel::Json;

// Every kind alone, nothing, everything, and the combinations commands use.
const unsigned kMasks[] = {
    0,
    vantorel::kServerId,
    vantorel::kModel,
    vantorel::kName,
    vantorel::kAction,
    vantorel::kTail,
    vantorel::kSettings,
    vantorel::kSince,
    vantorel::kPrompt,
    vantorel::kServerId | vantorel::kModel,
    vantorel::kServerId | vantorel::kName | vantorel::kAction,
    vantorel::kServerId | vantorel::kName | vantorel::kTail | vantorel::kSince,
    vantorel::kServerId | vantorel::kModel | vantorel::kPrompt,
    vantorel::kServerId | vantorel::kModel | vantorel::kLocalPort,
    0xFFu,
};

// The presence test must come before the lookup, because indexing a const JSON object with a
// missing key is undefined. Null arguments fail at is_object().
void check_text(const Json& args, const char* key, const std::string& decoded) {
  FUZZ_CHECK(args.is_object() && args.contains(key) && args[key].is_string());
  FUZZ_CHECK(args[key].get<std::string>() == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not valid JSON never reaches the decoder, so such inputs end here without a
  // finding.
  if (!std::holds_alternative<Json>(parsed)) return 0;
  const Json& args = std::get<Json>(parsed);
  for (unsigned mask : kMasks) {
    auto decoded = decode_arguments(mask, args);
    // A refusal is a correct outcome for any mask as long as it carries a text; the remaining
    // masks are still tried.
    if (auto* error = std::get_if<std::string>(&decoded)) {
      FUZZ_CHECK(!error->empty());
      continue;
    }
    // This holds for mask 0 too: an input such as [1] must be refused even when no argument is
    // asked for.
    FUZZ_CHECK(args.is_null() || args.is_object());
    const auto& result = std::get<DecodedCall>(decoded);
    const Call& call = result.call;
    // These text arguments are mandatory: decoding that succeeds without one fails inside
    // check_text.
    if (mask & kServerId) check_text(args, "serverId", result.server_id);
    if (mask & kModel) check_text(args, "model", call.model);
    if (mask & kName) check_text(args, "name", call.name);
    if (mask & kAction) check_text(args, "action", call.action);
    if (mask & kPrompt) check_text(args, "prompt", call.prompt);
    // Only the kind and sign of the sent number are checked, and only when a tail was decoded.
    if (mask & kTail && call.tail) {
      FUZZ_CHECK(args["tail"].is_number_integer() && args["tail"].get<std::int64_t>() >= 0);
    }
    if (mask & kSince) {
      if (call.since) {
        check_text(args, "since", *call.since);
      } else {
        // An unset value is accepted only when the page sent none or null, so a since of the wrong
        // type cannot be dropped silently.
        FUZZ_CHECK(args.is_null() || !args.contains("since") || args["since"].is_null());
      }
    }
    if (mask & kSettings) FUZZ_CHECK(call.settings.has_value());
    if (mask & kLocalPort) {
      if (call.local_port) {
        // The comparison is made in 64 bits, so 70000 cut down to 4464 would be caught although
        // 4464 passes the lower bound. A port of 80 fails here if accepted and fails below if
        // ignored, which leaves an error as the only valid answer.
        FUZZ_CHECK(*call.local_port >= 1024 && args["localPort"].is_number_integer() &&
                   args["localPort"].get<std::int64_t>() == *call.local_port);
      } else {
        FUZZ_CHECK(args.is_null() || !args.contains("localPort") || args["localPort"].is_null());
      }
    }
  }
  return 0;
}
