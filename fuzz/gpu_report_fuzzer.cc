// Any output of the GPU query gives a report with a name and one of the
// memory forms, and never loses the text the user needs to see.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gpu/gpu_report.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  GpuReport report = read_gpu_query(output);
  FUZZ_CHECK(!report.name.empty());
  FUZZ_CHECK(report.memory == "GPU query failed" || report.memory == "0.0 GiB used by processes" ||
             ends_with(report.memory, " GiB used") || ends_with(report.memory, " GiB process total"));
  FUZZ_CHECK((report.memory == "GPU query failed") == (report.name == "Unknown" &&
                                                       report.memory == "GPU query failed"));
  if (std::string(trim(output)).empty()) FUZZ_CHECK(report.raw.empty());
  (void)to_json(report).dump(-1, ' ', false, Json::error_handler_t::strict);

  GpuReport unified = read_unified_memory(output);
  FUZZ_CHECK(!unified.name.empty() || output.find("Chipset Model:") != std::string::npos);
  FUZZ_CHECK(unified.memory == "Unable to query unified memory" || ends_with(unified.memory, " GiB unified memory"));
  return 0;
}
