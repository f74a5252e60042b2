// The local MLX check reports success exactly when the answer is a JSON
// object whose "data" array holds an object with a text "id".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/model_check.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckReply reply = mlx_models_reply(output);
  Json parsed = Json::parse(trim(output), nullptr, false);
  bool has_model = false;
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("data") && parsed["data"].is_array()) {
    for (const auto& entry : parsed["data"]) {
      if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) has_model = true;
    }
  }
  if (parsed.is_discarded()) {
    FUZZ_CHECK(!reply.ok && reply.message == kNoLocalMlxServer);
  } else {
    FUZZ_CHECK(reply.ok == has_model);
    if (!reply.ok) FUZZ_CHECK(reply.message == kInvalidMlxResponse);
  }
  return 0;
}
