// The GPU report of the dashboard: which GPUs a server has and how much of
// their memory is in use, read from one script of framed nvidia-smi queries
// (or, for a Mac's "This Computer", from its unified-memory description).
//
// Thread rules: pure functions of the script output, safe anywhere.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace vantorel {

/// What the GPU and GPU Memory cards and the GPU view show.
struct GpuReport {
  std::string name;
  std::string memory;
  std::string raw;

  friend bool operator==(const GpuReport&, const GpuReport&) = default;
};

/// {"name", "memory", "raw"} in that order.
Json to_json(const GpuReport& report);

/// The four framed nvidia-smi queries (322 bytes).
extern const std::string_view kGpuQueryScript;

/// Graphics description, "===MEM===", memory size in bytes (macOS tools).
extern const std::string_view kUnifiedMemoryScript;

/// Reads the output of kGpuQueryScript; never fails.
GpuReport read_gpu_query(std::string_view output);

/// Reads the output of kUnifiedMemoryScript; never fails.
GpuReport read_unified_memory(std::string_view output);

/// `value` with one decimal, an exact half going to the even digit; `digits`
/// 0 gives a whole number the same way.
std::string format_rounded(double value, int digits);

}  // namespace vantorel
