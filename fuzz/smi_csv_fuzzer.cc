// Any text read as a GPU sample gives a well-formed reply: either an error
// with no figures, or GPUs in index order whose figures are finite and
// non-negative; every process maps to a listed GPU or none. The CSV reader
// never invents or loses a comma outside quotes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gpu/gpu_sample.h"
#include "gpu/smi_csv.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

bool sane(const std::optional<double>& figure) { return !figure || (std::isfinite(*figure) && *figure >= 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Without quotes, the fields are exactly the comma-separated pieces.
  std::string_view first_line = raw.substr(0, raw.find('\n'));
  if (first_line.find('"') == std::string_view::npos) {
    FUZZ_CHECK(smi_csv_fields(first_line).size() ==
               split(first_line.ends_with('\r') ? first_line.substr(0, first_line.size() - 1) : first_line, ',').size());
  }

  std::string output = utf8_lossy(raw);
  GpuStats stats = read_gpu_stats(output);
  if (stats.error) {
    FUZZ_CHECK(stats.error->starts_with("GPU query failed: "));
    FUZZ_CHECK(stats.gpus.empty() && stats.processes.empty());
  }
  for (size_t i = 0; i < stats.gpus.size(); ++i) {
    const auto& gpu = stats.gpus[i];
    if (i) FUZZ_CHECK(stats.gpus[i - 1].index <= gpu.index);
    FUZZ_CHECK(sane(gpu.memory_used_mib) && sane(gpu.memory_total_mib) && sane(gpu.utilization_percent) &&
               sane(gpu.temperature_c) && sane(gpu.power_w) && sane(gpu.power_limit_w));
  }
  for (const auto& process : stats.processes) {
    FUZZ_CHECK(process.pid.has_value() && sane(process.memory_mib));
    if (process.gpu_index) {
      bool listed = false;
      for (const auto& gpu : stats.gpus) listed |= gpu.index == *process.gpu_index;
      FUZZ_CHECK(listed);
    }
    FUZZ_CHECK(!process.model || process.container);
  }
  (void)to_json(stats).dump(-1, ' ', false, Json::error_handler_t::strict);
  (void)container_id_from_cgroup(output);
  return 0;
}
