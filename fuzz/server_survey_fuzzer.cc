// Whatever a server prints, the survey reader returns one result per part,
// each no longer than the output it came from, with a status a run can have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/server_survey.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  if (size < 1) return 0;
  const std::size_t parts = data[0] % 8;
  const int exit_status = data[0] & 0x80 ? 255 : 0;
  std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  // A short, fixed nonce, so the fuzzer can find it.
  const std::string marker = "__PART_END__ab";
  auto read = read_survey(RunResult{output, exit_status}, marker, parts);
  FUZZ_CHECK(read.size() == parts);
  for (const auto& part : read) {
    // Joining the two streams adds at most one line feed.
    FUZZ_CHECK(part.output.size() <= output.size() + 1);
    FUZZ_CHECK(part.exit_status >= -1);
  }
  return 0;
}
