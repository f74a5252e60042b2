#include "models/startup_diagnosis.h"

#include <array>

namespace vantorel {

namespace {

struct KnownFailure {
  std::array<std::string_view, 2> texts;  ///< either one matches; an empty text never does
  std::string_view diagnosis;
};

// Order matters: an out-of-memory crash also mentions free memory, and the
// more specific sentence must win.
constexpr std::array<KnownFailure, 7> kKnownFailures = {{
    {{"CUDA out of memory", "OutOfMemoryError"},
     "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or "
     "free the GPU."},
    {{"Free memory on device", ""},
     "Other processes hold GPU memory, so vLLM cannot reserve its share: stop them or lower "
     "--gpu-memory-utilization."},
    {{"is larger than the maximum number of tokens that can be stored in KV cache", ""},
     "The context length does not fit in the KV cache: lower --max-model-len or raise --gpu-memory-utilization."},
    {{"No CUDA GPUs are available", "Found no NVIDIA driver"},
     "The container sees no GPU: check the GPUs setting and the NVIDIA Container Toolkit on the server."},
    {{"unrecognized arguments:", ""}, "vLLM refused an argument: check Extra vLLM arguments in Settings."},
    {{"does not appear to have a file named config.json", "Can't load the configuration of"},
     "The folder does not hold a complete model (config.json is missing)."},
    {{"Address already in use", ""}, "The port was taken by another program after it was chosen: start the model again."},
}};

}  // namespace

std::optional<std::string> diagnose_startup_failure(std::string_view log) {
  for (const auto& failure : kKnownFailures) {
    for (std::string_view text : failure.texts) {
      if (!text.empty() && log.find(text) != std::string_view::npos) return std::string(failure.diagnosis);
    }
  }
  return std::nullopt;
}

}  // namespace vantorel
