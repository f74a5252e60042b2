// Any output at all parses without crashing, a cursor it gives reads back
// the same, and a reply to a poll with a cursor holds at most 10000 lines.
// The model-driven property of the follower is fuzz_log_follow_model: its
// oracle costs far more per input than this parser does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "docker/log_follow.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  const std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const LogCursor cursor{"abc", "2026-01-02T03:04:05.000000000Z", 2};
  for (const auto& given : {std::optional<LogCursor>(), std::optional<LogCursor>(cursor)}) {
    auto parsed = parse_follow_output(output, 0, given);
    if (auto* batch = std::get_if<LogBatch>(&parsed)) {
      FUZZ_CHECK(parse_log_cursor(format_log_cursor(batch->cursor)) == batch->cursor);
      FUZZ_CHECK(std::count(batch->lines.begin(), batch->lines.end(), '\n') <= kMaxFollowLines ||
                 !given.has_value());
    }
  }
  (void)parse_log_cursor(output);
  return 0;
}
