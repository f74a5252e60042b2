// A per-model settings file that reads without error writes and reads back
// to the same records, and every record honours the ranges the create
// command relies on; the flag remover never grows the extra arguments and
// leaves none of the removed flags behind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "models/launch_arguments.h"
#include "settings/model_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> flags = {"--tensor-parallel-size", "--max-model-len", "--gpu-memory-utilization"};
  std::string stripped = without_flags(text, flags);
  FUZZ_CHECK(stripped.size() <= text.size());
  for (std::string_view flag : flags) FUZZ_CHECK(!holds_flag(stripped, flag));

  auto read = parse_model_settings_file(text);
  if (auto* error = std::get_if<std::string>(&read)) {
    FUZZ_CHECK(!error->empty());
    return 0;
  }
  const ModelSettingsFile& file = std::get<ModelSettingsFile>(read);
  for (const auto& [server, models] : file.servers) {
    for (const auto& [model, record] : models) {
      FUZZ_CHECK(!record.empty());
      if (record.tensor_parallel_size) FUZZ_CHECK(*record.tensor_parallel_size >= 1 && *record.tensor_parallel_size <= 64);
      if (record.max_model_len) FUZZ_CHECK(*record.max_model_len >= 1 && *record.max_model_len <= 10'000'000);
      if (record.gpu_memory_utilization) {
        FUZZ_CHECK(*record.gpu_memory_utilization >= 0.05 && *record.gpu_memory_utilization <= 1.0);
      }
    }
  }
  auto again = parse_model_settings_file(to_file_text(file));
  FUZZ_CHECK(std::holds_alternative<ModelSettingsFile>(again));
  FUZZ_CHECK(std::get<ModelSettingsFile>(again).servers == file.servers);
  return 0;
}
