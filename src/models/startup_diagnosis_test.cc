/*
 * Feeds sample logs to diagnose_startup_failure and compares the whole sentence it returns. The
 * first test uses mostly single lines to pin individual wordings, the row order and the matching
 * rule; the second uses longer excerpts in which the telling text is surrounded by tracebacks and
 * advice. Both share the Case type and the expected sentences below.
 */
#include "models/startup_diagnosis.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// The log is one string even when it spans several lines, because the search runs over the whole
// text and not line by line.
struct Case {
  const char* log;
  const char* diagnosis;  ///< nullptr: none
};

// The sentences are spelled out again because the table is private to its source file. Rewording
// one there means rewording it here, since the comparison is exact.
constexpr const char* kOom =
    "The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or free "
    "the GPU.";
// Expected only when no out-of-memory text is in the log, because that row stands earlier in the
// table.
constexpr const char* kHeld =
    "Other processes hold GPU memory, so vLLM cannot reserve its share: stop them or lower --gpu-memory-utilization.";
// Three wordings lead here: the token limit one is covered by the first test, the other two by the
// second.
constexpr const char* kKv =
    "The context length does not fit in the KV cache: lower --max-model-len or raise --gpu-memory-utilization.";
// The missing GPU and missing driver wordings are in the first test, the failed device detection
// in the second.
constexpr const char* kNoGpu =
    "The container sees no GPU: check the GPUs setting and the NVIDIA Container Toolkit on the server.";
constexpr const char* kArgs = "vLLM refused an argument: check Extra vLLM arguments in Settings.";
// All four wordings of this row are covered, two in each test.
constexpr const char* kNoConfig = "The folder does not hold a complete model (config.json is missing).";
// The log names the Python argument `trust_remote_code=True`, while the sentence names the command
// line flag the user has to add.
constexpr const char* kCode =
    "The model needs its own code to load: add --trust-remote-code to its launch settings, only for a model you "
    "trust.";
constexpr const char* kBf16 = "This GPU cannot run bfloat16: add --dtype half to the model's launch settings.";
constexpr const char* kArch =
    "This vLLM image does not support the model's architecture: try a newer image or another model.";
constexpr const char* kNccl =
    "The GPUs could not exchange data (NCCL): a multi-GPU container needs --ipc=host or a larger --shm-size.";
// Reached from two spellings, "Address already in use" and the all lower case one, which matches
// only because case is ignored.
constexpr const char* kPort = "The port was taken by another program after it was chosen: start the model again.";

// Besides one sentence per wording, this pins the edges of the match: a text cut short, an empty
// log and an ordinary log line must all give nothing.
TEST(StartupDiagnosis, EachKnownTextGivesItsSentenceAndTheFirstRowWins) {
  // "torch.OutOfMemoryError: oops" can match only through the first row's second text, so it
  // proves that later texts of a row are tried. "unrecognized arguments" gives nothing because the
  // table's text ends in a colon.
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
      // Matching ignores case and needs the whole text.
      {"RuntimeError: cuda out of memory", kOom},
      {"ERROR:    [Errno 98] error while attempting to bind on address ('0.0.0.0', 8000): address already in use",
       kPort},
      {"unrecognized arguments", nullptr},
      {"CUDA out of", nullptr},
      {"", nullptr},
      {"INFO: Started server process", nullptr},
  };
  for (const auto& c : cases) {
    auto got = diagnose_startup_failure(c.log);
    if (c.diagnosis) {
      // value_or turns a missing diagnosis into an ordinary mismatch that prints "(none)", where
      // reading an empty optional would not give a usable message.
      EXPECT_EQ(got.value_or("(none)"), c.diagnosis) << c.log;
    } else {
      // A null expectation needs its own branch, since a null pointer cannot be compared with a
      // string.
      EXPECT_FALSE(got.has_value()) << c.log;
    }
  }
}

// Failures as vLLM prints them today: the engine process logs the root cause
// with its traceback, and the API server's own traceback follows, ending in
// a sentence that names no cause.
TEST(StartupDiagnosis, CurrentVllmWordings) {
  // The numbers in these logs vary from run to run, so the table's texts avoid them: in the first
  // case the match starts after "16.00 GiB" and ends before "(9.84 GiB)". In the Qwen3 case
  // "failed to be inspected" is not a known text; the match comes from "Error in inspecting model
  // architecture" on the following line.
  const Case cases[] = {
      {"ERROR 05-13 10:21:33 [core.py:396]   File \"/usr/local/lib/python3.12/dist-packages/vllm/v1/core/"
       "kv_cache_utils.py\", line 556, in check_enough_kv_cache_memory\n"
       "ERROR 05-13 10:21:33 [core.py:396]     raise ValueError(\n"
       "ERROR 05-13 10:21:33 [core.py:396] ValueError: To serve at least one request with the models's max seq len "
       "(131072), (16.00 GiB KV cache is needed, which is larger than the available KV cache memory (9.84 GiB). "
       "Based on the available memory, the estimated maximum model length is 80608. Try increasing "
       "`gpu_memory_utilization` or decreasing `max_model_len` when initializing the engine.\n"
       "RuntimeError: Engine core initialization failed. See root cause above. Failed core proc(s): {}",
       kKv},
      {"ERROR 02-05 18:44:12 engine.py:389]     raise ValueError(\"No available memory for the cache blocks. \"\n"
       "ERROR 02-05 18:44:12 engine.py:389] ValueError: No available memory for the cache blocks. Try increasing "
       "`gpu_memory_utilization` when initializing the engine.",
       kKv},
      {"INFO 03-11 09:02:55 [__init__.py:239] Automatically detected platform cuda.\n"
       "RuntimeError: Failed to infer device type, please set the environment variable `VLLM_LOGGING_LEVEL=DEBUG` "
       "to turn on verbose logging to help debug the issue.",
       kNoGpu},
      {"  File \"/usr/local/lib/python3.12/dist-packages/transformers/utils/hub.py\", line 470, in cached_files\n"
       "    resolved_files = [\n"
       "huggingface_hub.errors.HFValidationError: Repo id must be in the form 'repo_name' or "
       "'namespace/repo_name': '/model'. Use `repo_type` argument if needed.",
       kNoConfig},
      {"ValueError: Invalid repository ID or local directory specified: '/model'.\nPlease verify the following "
       "requirements:\n1. Provide a valid Hugging Face repository ID.\n2. Specify a local directory that contains "
       "a recognized configuration file.",
       kNoConfig},
      {"ValueError: The repository for /model contains custom code which must be executed to correctly load the "
       "model. You can inspect the repository content at https://hf.co//model.\nPlease pass the argument "
       "`trust_remote_code=True` to allow custom code to be run.",
       kCode},
      {"ValueError: Bfloat16 is only supported on GPUs with compute capability of at least 8.0. Your Tesla T4 GPU "
       "has compute capability 7.5. You can use float16 instead by explicitly setting the `dtype` flag in CLI, for "
       "example: --dtype=half.",
       kBf16},
      {"ValueError: Model architectures ['Gemma3nForConditionalGeneration'] are not supported for now. Supported "
       "architectures: dict_keys(['AquilaModel', 'AquilaForCausalLM', 'ArcticForCausalLM'])",
       kArch},
      {"ValueError: Model architectures ['Qwen3ForCausalLM'] failed to be inspected. Please check the logs for more "
       "details.\nERROR 06-02 11:40:01 [registry.py:347] Error in inspecting model architecture "
       "'Qwen3ForCausalLM'",
       kArch},
      {"(VllmWorker rank=1 pid=212) ERROR 04-22 07:13:50 [multiproc_executor.py:470] RuntimeError: NCCL error: "
       "unhandled system error (run with NCCL_DEBUG=INFO for details)",
       kNccl},
      {"ERROR:    [Errno 98] error while attempting to bind on address ('0.0.0.0', 8000): address already in use",
       kPort},
      // The start of a healthy log names no failure.
      {"INFO 05-13 10:20:01 [api_server.py:1043] vLLM API server version 0.9.0\n"
       "INFO 05-13 10:20:01 [config.py:793] This model supports multiple tasks: {'generate'}. Defaulting to "
       "'generate'.\nINFO 05-13 10:20:40 [gpu_model_runner.py:1329] Model loading took 14.99 GiB and 36.1 s",
       nullptr},
  };
  // The same check as in the first test; the full log is printed on failure because the cases
  // carry no label.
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
