// Any pull log, and any image status or pull script output, reads without
// crashing; layers done never exceed layers seen, and a failure's line is
// one line of the output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docker/image_pull.h"
#include "docker/pull_progress.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  const std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  PullProgress progress = read_pull_progress(output);
  FUZZ_CHECK(progress.layers_done.has_value() == progress.layers_total.has_value());
  if (progress.layers_total) FUZZ_CHECK(*progress.layers_done <= *progress.layers_total);
  FUZZ_CHECK(pull_error_line(output).find('\n') == std::string::npos);
  auto status = parse_image_status_output(output, "img:1");
  if (auto* read = std::get_if<ImageStatus>(&status)) {
    FUZZ_CHECK(!(read->present && !read->message.empty()));
    FUZZ_CHECK(read->message.find('\n') == std::string::npos);
  }
  (void)parse_pull_image_output(output, "img:1");
  return 0;
}
