// The reader of a model's key script: whatever the server prints, the reply
// is a usable key, no key, or a problem, never more than one; a key is only
// ever taken from a marker line, and output without a marker is a problem.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/api_key.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view output(reinterpret_cast<const char*>(data), size);
  ApiKeyRead read = parse_api_key_output(output, 0);
  FUZZ_CHECK(!(read.key && !read.problem.empty()));
  if (read.key) {
    FUZZ_CHECK(is_api_key(*read.key));
    FUZZ_CHECK(contains(output, std::string(kApiKeyMarker)));
    FUZZ_CHECK(contains(output, *read.key));
  }
  if (!contains(output, std::string(kApiKeyMarker)) && !contains(output, std::string(kNoApiKeyMarker))) {
    FUZZ_CHECK(!read.key && !read.problem.empty());
  }
  return 0;
}
