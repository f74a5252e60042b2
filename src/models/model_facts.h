// What a model folder holds, read from the files the facts script shipped
// (folder_facts_script.h): the architecture, the parameter count, the
// weights' data type or quantization, the context length vLLM derives from
// config.json, and the sizes. Anything the files do not say is unknown
// (nothing), never 0.
//
// The context length follows vLLM's own derivation, so that a
// --max-model-len above it is exactly what vLLM refuses at start: the
// smallest of the length keys of the text model's config (a multimodal
// config nests it, as "text_config" and its relatives), model_max_length
// winning when present, then the RoPE scaling factor where the scaling
// type stretches the context.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/folder_facts_script.h"
#include "util/json.h"

namespace vantorel {

/// The facts of one folder.
struct ModelFacts {
  std::string name;
  bool has_config = false;
  /// Why a config.json that is there tells nothing: unreadable, too large,
  /// not JSON, not an object.
  std::optional<std::string> config_problem;
  std::optional<std::string> architecture;  ///< the first of "architectures"
  std::optional<std::string> model_type;
  std::optional<std::uint64_t> parameters;
  /// Where the count comes from: "index" (the index's own count), "headers"
  /// (the tensors' shapes), "size" (estimated: the weights' size over the
  /// bytes of one value).
  std::optional<std::string> parameters_from;
  std::optional<std::string> dtype;         ///< "bfloat16", "float16", ...
  std::optional<std::string> quantization;  ///< the method: "awq", "gptq", "fp8", ...
  std::optional<std::uint64_t> quantization_bits;
  std::optional<std::uint64_t> context_length;
  /// The weights vLLM loads: the index's total size, else the safetensors
  /// files, else the PyTorch weight files.
  std::optional<std::uint64_t> weights_bytes;
  std::optional<std::uint64_t> disk_bytes;
};

/// The facts in `files`.
ModelFacts facts_from_files(const FolderFiles& files);

/// The context length vLLM derives from a parsed config.json; nothing when
/// the config names none.
std::optional<std::uint64_t> context_length_of(const Json& config);

/// {"name", "hasConfig", "configProblem", "architecture", "modelType",
///  "parameters", "parametersFrom", "dtype", "quantization",
///  "quantizationBits", "contextLength", "weightsBytes", "diskBytes"}
Json to_json(const ModelFacts& facts);

}  // namespace vantorel
