/*
 * Searches a log for known failure texts and returns the sentence that belongs to the first
 * matching table row. diagnose_startup_failure walks the rows in order and tries each row's texts
 * with contains_ignoring_case, which compares byte by byte through lower. The table is constant
 * and nothing else is shared, so calls do not affect each other.
 */
#include "models/startup_diagnosis.h"

#include <array>

namespace vantorel {

namespace {

// A row holds at most four wordings; a row with fewer leaves the remaining slots as empty views. A
// fifth wording needs a larger array.
struct KnownFailure {
  std::array<std::string_view, 4> texts;  ///< any one matches; an empty text never does
  std::string_view diagnosis;
};

// Order matters: an out-of-memory crash also mentions free memory, and the
// more specific sentence must win. vLLM's wording changes between releases
// (and Python's and uvicorn's capitalise differently), so a row holds every
// wording seen and matching ignores case.
constexpr std::array<KnownFailure, 11> kKnownFailures = {{
    {{"CUDA out of memory", "OutOfMemoryError"},
     "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or "
     "free the GPU."},
    {{"Free memory on device"},
     "Other processes hold GPU memory, so vLLM cannot reserve its share: stop them or lower "
     "--gpu-memory-utilization."},
    {{"is larger than the maximum number of tokens that can be stored in KV cache",
      "KV cache is needed, which is larger than the available KV cache memory",
      "No available memory for the cache blocks"},
     "The context length does not fit in the KV cache: lower --max-model-len or raise --gpu-memory-utilization."},
    {{"No CUDA GPUs are available", "Found no NVIDIA driver", "Failed to infer device type"},
     "The container sees no GPU: check the GPUs setting and the NVIDIA Container Toolkit on the server."},
    {{"unrecognized arguments:"}, "vLLM refused an argument: check Extra vLLM arguments in Settings."},
    {{"does not appear to have a file named config.json", "Can't load the configuration of",
      "Invalid repository ID or local directory specified", "Repo id must be in the form"},
     "The folder does not hold a complete model (config.json is missing)."},
    {{"trust_remote_code=True"},
     "The model needs its own code to load: add --trust-remote-code to its launch settings, only for a model you "
     "trust."},
    {{"Bfloat16 is only supported on GPUs with compute capability"},
     "This GPU cannot run bfloat16: add --dtype half to the model's launch settings."},
    {{"are not supported for now", "Error in inspecting model architecture"},
     "This vLLM image does not support the model's architecture: try a newer image or another model."},
    {{"NCCL error"},
     "The GPUs could not exchange data (NCCL): a multi-GPU container needs --ipc=host or a larger --shm-size."},
    {{"Address already in use"}, "The port was taken by another program after it was chosen: start the model again."},
}};

// Only A to Z change, whatever the locale; other bytes, including those of UTF-8 sequences, are
// compared as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // The empty check is essential: an empty part would match at position 0, and the unused slots of
  // the first row would then give every log the out-of-memory sentence.
  if (part.empty() || part.size() > text.size()) return false;
  // The last start tried is text.size() - part.size(), which keeps `at + i` inside the text.
  // Looking for "cuda" in "xCUDA" fails at 0 and matches all four characters at 1.
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < part.size() && lower(text[at + i]) == lower(part[i])) ++i;
    if (i == part.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> diagnose_startup_failure(std::string_view log) {
  // The row order decides, not the position in the log: "Free memory on device 1 GiB" followed by
  // "CUDA out of memory" gives the first row's sentence although its text comes second. A new row
  // therefore has to stand before any more general row whose text can occur in the same log.
  for (const auto& failure : kKnownFailures) {
    for (std::string_view text : failure.texts) {
      if (contains_ignoring_case(log, text)) return std::string(failure.diagnosis);
    }
  }
  // An unknown failure and a healthy log look the same to the caller: both give nothing.
  return std::nullopt;
}

}  // namespace vantorel
