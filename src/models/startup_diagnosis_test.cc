#include "models/startup_diagnosis.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

struct Case {
  const char* log;
  const char* diagnosis;  ///< nullptr: none
};

constexpr const char* kOom =
    "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or free "
    "the GPU.";
constexpr const char* kHeld =
    "Other processes hold GPU memory, so vLLM cannot reserve its share: stop them or lower --gpu-memory-utilization.";
constexpr const char* kKv =
    "The context length does not fit in the KV cache: lower --max-model-len or raise --gpu-memory-utilization.";
constexpr const char* kNoGpu =
    "The container sees no GPU: check the GPUs setting and the NVIDIA Container Toolkit on the server.";
constexpr const char* kArgs = "vLLM refused an argument: check Extra vLLM arguments in Settings.";
constexpr const char* kNoConfig = "The folder does not hold a complete model (config.json is missing).";
constexpr const char* kPort = "The port was taken by another program after it was chosen: start the model again.";

TEST(StartupDiagnosis, EachKnownTextGivesItsSentenceAndTheFirstRowWins) {
  const Case cases[] = {
      {"torch.cuda.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", kOom},
      {"torch.OutOfMemoryError: oops", kOom},
      {"ValueError: Free memory on device (3.1/23.6 GiB) on startup is less than desired", kHeld},
      {"The model's max seq len (32768) is larger than the maximum number of tokens that can be stored in KV cache "
       "(9000)",
       kKv},
      {"RuntimeError: No CUDA GPUs are available", kNoGpu},
      {"RuntimeError: Found no NVIDIA driver on your system.", kNoGpu},
      {"api_server.py: error: unrecognized arguments: --bogus", kArgs},
      {"OSError: /model does not appear to have a file named config.json.", kNoConfig},
      {"ValueError: Can't load the configuration of '/model'", kNoConfig},
      {"OSError: [Errno 98] Address already in use", kPort},
      // Both an out-of-memory crash and its free-memory line: the earlier row.
      {"Free memory on device 1 GiB\nCUDA out of memory", kOom},
      // Matching is case-sensitive and needs the whole text.
      {"cuda out of memory", nullptr},
      {"unrecognized arguments", nullptr},
      {"", nullptr},
      {"INFO: Started server process", nullptr},
  };
  for (const auto& c : cases) {
    auto got = diagnose_startup_failure(c.log);
    if (c.diagnosis) {
      EXPECT_EQ(got.value_or("(none)"), c.diagnosis) << c.log;
    } else {
      EXPECT_FALSE(got.has_value()) << c.log;
    }
  }
}

}  // namespace
}  // namespace vantorel
