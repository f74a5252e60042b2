// The facts reader against config.json files shaped as the hub's models
// ship them (trimmed to the keys that matter, with a few neighbours that
// must not), safetensors headers and index heads, and the broken ones.
#include "models/model_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using ::testing::HasSubstr;

// A folder that shipped nothing but a config. The tests rely on the remaining fields' defaults,
// among them an absent index and no headers or weight files.
FolderFiles with_config(std::string config) {
  FolderFiles files;
  files.name = "m";
  files.config = {ShippedFile::State::shipped, std::move(config)};
  return files;
}

// A one-tensor safetensors header.
std::string header(const std::string& dtype, const std::string& shape, std::uint64_t bytes,
                   const std::string& name = "model.embed_tokens.weight") {
  // The shape is pasted in as raw JSON text. The offsets start at 0, so the byte count given is
  // the tensor's whole size, and the "__metadata__" entry in front checks that it adds nothing to
  // the sums.
  return "{\"__metadata__\":{\"format\":\"pt\"},\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
         ",\"data_offsets\":[0," + std::to_string(bytes) + "]}}";
}

// Qwen2.5-7B-Instruct: a plain decoder, its yarn option left out as shipped.
const char* kQwen25 = R"({
  "architectures": ["Qwen2ForCausalLM"],
  "attention_dropout": 0.0,
  "bos_token_id": 151643,
  "hidden_size": 3584,
  "max_position_embeddings": 32768,
  "max_window_layers": 28,
  "model_type": "qwen2",
  "num_attention_heads": 28,
  "rope_scaling": null,
  "rope_theta": 1000000.0,
  "sliding_window": 131072,
  "tie_word_embeddings": false,
  "torch_dtype": "bfloat16",
  "transformers_version": "4.43.1",
  "vocab_size": 152064
})";

// Goes through facts_from_files rather than context_length_of, so parsing, the choice of the
// nested config and the scaling are tested together.
TEST(ModelFacts, ContextLengthFollowsVllmsDerivation) {
  struct Case {
    const char* what;
    std::string config;
    // Empty means the length must be unknown.
    std::optional<std::uint64_t> context;
  };
  // The cases separate rules that could hide each other. DeepSeek-V3 states 163840 and must get
  // 4096 * 40 = 163840, not 163840 * 40. Gemma 3 has a linear factor of 8 that must not be
  // applied, while the plain linear case gives 4096 * 2 = 8192. In the Omni case the nested 32768
  // wins over the outer 8192, though the smallest key wins within one config. The factor 1e300
  // exceeds the largest accepted number, so the length becomes unknown instead of staying 4096.
  const Case cases[] = {
      {"Qwen2.5: max_position_embeddings, sliding_window ignored", kQwen25, 32768},
      {"Llama 3.1: llama3 scaling states the length as trained",
       R"({"architectures":["LlamaForCausalLM"],"max_position_embeddings":131072,"model_type":"llama",
           "rope_scaling":{"factor":8.0,"high_freq_factor":4.0,"low_freq_factor":1.0,
           "original_max_position_embeddings":8192,"rope_type":"llama3"}})",
       131072},
      {"Qwen with yarn switched on: the original length times the factor",
       R"({"max_position_embeddings":32768,"rope_scaling":{"factor":4.0,"original_max_position_embeddings":32768,
           "type":"yarn"}})",
       131072},
      {"DeepSeek-V3: yarn from 4096",
       R"({"max_position_embeddings":163840,"rope_scaling":{"beta_fast":32,"beta_slow":1,"factor":40,
           "mscale":1.0,"original_max_position_embeddings":4096,"type":"yarn"}})",
       163840},
      {"linear scaling multiplies", R"({"max_position_embeddings":4096,"rope_scaling":{"type":"linear","factor":2}})",
       8192},
      {"Phi-3 longrope is not multiplied",
       R"({"max_position_embeddings":131072,"original_max_position_embeddings":4096,
           "rope_scaling":{"type":"longrope","long_factor":[1.0],"short_factor":[1.0]}})",
       131072},
      {"GPT-2: n_positions", R"({"architectures":["GPT2LMHeadModel"],"n_ctx":1024,"n_positions":1024})", 1024},
      {"ChatGLM: seq_length", R"({"seq_length":32768,"model_type":"chatglm"})", 32768},
      {"MPT: max_seq_len", R"({"max_seq_len":8192})", 8192},
      {"the smallest key wins", R"({"max_position_embeddings":4096,"max_sequence_length":2048})", 2048},
      {"Command-R: model_max_length wins", R"({"max_position_embeddings":8192,"model_max_length":131072})", 131072},
      {"Gemma 3: nested text config, its linear factor already counted",
       R"({"architectures":["Gemma3ForConditionalGeneration"],"model_type":"gemma3",
           "text_config":{"max_position_embeddings":131072,"model_type":"gemma3_text",
           "rope_scaling":{"factor":8.0,"rope_type":"linear"}},
           "vision_config":{"image_size":896,"model_type":"siglip_vision_model"}})",
       131072},
      {"Llava: the text config's length, not the vision tower's",
       R"({"architectures":["LlavaForConditionalGeneration"],"text_config":{"max_position_embeddings":4096},
           "vision_config":{"max_position_embeddings":577}})",
       4096},
      {"Qwen2.5-Omni: the thinker's text config",
       R"({"thinker_config":{"text_config":{"max_position_embeddings":32768}},"max_position_embeddings":8192})", 32768},
      {"InternVL: llm_config", R"({"llm_config":{"max_position_embeddings":32768}})", 32768},
      {"a nested config without lengths falls back to the outer one",
       R"({"text_config":{"hidden_size":4096},"max_position_embeddings":16384})", 16384},
      {"no length key: unknown, not 0", R"({"architectures":["X"],"hidden_size":8})", std::nullopt},
      {"lengths that are no lengths are skipped",
       R"({"max_position_embeddings":null,"n_positions":"2048","seq_length":-1,"max_seq_len":0})", std::nullopt},
      {"an absurd factor is unknown", R"({"max_position_embeddings":4096,"rope_scaling":{"type":"linear","factor":1e300}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since all cases share the same two checks.
    SCOPED_TRACE(c.what);
    ModelFacts facts = facts_from_files(with_config(c.config));
    // Without this check a typo in a case's JSON would pass wherever an unknown length is
    // expected.
    EXPECT_EQ(facts.config_problem, std::nullopt);
    EXPECT_EQ(facts.context_length, c.context);
  }
}

// Type, method and bits are checked together for each config, because one block may settle several
// of them and a change to one fallback can shift another.
TEST(ModelFacts, DataTypeAndQuantization) {
  struct Case {
    const char* what;
    std::string config;
    std::optional<std::string> dtype;
    std::optional<std::string> quantization;
    std::optional<std::uint64_t> bits;
  };
  // The bits come from a different place in several cases: "bits", "w_bit", the load_in_4bit flag,
  // the weights of the first group, or the method's name for native FP8. The old AWQ case also
  // checks that "AWQ" is lowered to "awq". The block holding only "foo" must still count as
  // quantized, with its bits unknown.
  const Case cases[] = {
      {"plain", kQwen25, "bfloat16", std::nullopt, std::nullopt},
      {"newer configs say dtype", R"({"dtype":"float16"})", "float16", std::nullopt, std::nullopt},
      {"auto is no type", R"({"torch_dtype":"auto"})", std::nullopt, std::nullopt, std::nullopt},
      {"AWQ",
       R"({"architectures":["Qwen2ForCausalLM"],"quantization_config":{"bits":4,"group_size":128,
           "modules_to_not_convert":null,"quant_method":"awq","version":"gemm","zero_point":true},
           "torch_dtype":"float16"})",
       "float16", "awq", 4},
      {"GPTQ", R"({"quantization_config":{"bits":8,"damp_percent":0.01,"desc_act":true,"quant_method":"gptq"}})",
       std::nullopt, "gptq", 8},
      {"old AWQ names its bits w_bit", R"({"quantization_config":{"w_bit":4,"quant_method":"AWQ"}})", std::nullopt,
       "awq", 4},
      {"bitsandbytes", R"({"quantization_config":{"_load_in_4bit":true,"load_in_4bit":true,"load_in_8bit":false,
           "bnb_4bit_quant_type":"nf4","quant_method":"bitsandbytes"}})",
       std::nullopt, "bitsandbytes", 4},
      {"FP8 (compressed tensors)",
       R"({"quantization_config":{"config_groups":{"group_0":{"input_activations":{"num_bits":8},
           "targets":["Linear"],"weights":{"num_bits":8,"type":"float"}}},"quant_method":"compressed-tensors"},
           "torch_dtype":"bfloat16"})",
       "bfloat16", "compressed-tensors", 8},
      {"FP8 (native)", R"({"quantization_config":{"activation_scheme":"dynamic","fmt":"e4m3","quant_method":"fp8",
           "weight_block_size":[128,128]},"torch_dtype":"bfloat16"})",
       "bfloat16", "fp8", 8},
      {"MLX", R"({"quantization":{"group_size":64,"bits":4},"torch_dtype":"bfloat16"})", "bfloat16", "mlx", 4},
      {"a quantization block without a method", R"({"quantization_config":{"foo":1}})", std::nullopt, "quantized",
       std::nullopt},
      {"multimodal: the text config's type", R"({"text_config":{"torch_dtype":"bfloat16"}})", "bfloat16",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These folders have no weights or headers, so any data type found must come from the config.
    ModelFacts facts = facts_from_files(with_config(c.config));
    EXPECT_EQ(facts.dtype, c.dtype);
    EXPECT_EQ(facts.quantization, c.quantization);
    EXPECT_EQ(facts.quantization_bits, c.bits);
  }
}

// Follows one folder through the three sources of a count (index, headers, size), mostly by
// copying a fixture and changing one thing, so each check shows the effect of that change.
TEST(ModelFacts, ParametersAndWeightsFromIndexOrHeaders) {
  // Qwen2.5-7B-Instruct's index: total_size only, so the count is an estimate.
  FolderFiles sized = with_config(kQwen25);
  // The head breaks off inside a tensor name in the weight map. That does no harm, since
  // "metadata" has already closed by then.
  sized.index_head = {ShippedFile::State::shipped,
                      "{\n  \"metadata\": {\n    \"total_size\": 15231233024\n  },\n  \"weight_map\": {\n    "
                      "\"lm_head.weight\": \"model-00004-of-00004.safetensors\",\n    \"model.embed_to"};
  sized.safetensors_count = 4;
  // Larger than the index's total_size by 39936 bytes, so the check on weights_bytes can tell
  // which of the two was used.
  sized.safetensors_bytes = 15231272960;
  sized.disk_kib = 14874328;
  ModelFacts facts = facts_from_files(sized);
  // 15231233024 bytes at 2 bytes per bfloat16 value.
  EXPECT_EQ(facts.parameters, 7615616512u);
  EXPECT_EQ(facts.parameters_from, "size");
  EXPECT_EQ(facts.weights_bytes, 15231233024u);
  EXPECT_EQ(facts.disk_bytes, 14874328ull * 1024);

  // Newer indexes count their parameters.
  FolderFiles counted = sized;
  // The total size is exactly twice the count, so an estimate would give the same number. The
  // check on parameters_from is what proves the index's own count was used.
  counted.index_head.text = R"({"metadata":{"total_parameters":8190735360,"total_size":16381470720},"weight_map":{})";
  facts = facts_from_files(counted);
  EXPECT_EQ(facts.parameters, 8190735360u);
  EXPECT_EQ(facts.parameters_from, "index");
  EXPECT_EQ(facts.weights_bytes, 16381470720u);

  // A number cut by the head's bound is not taken.
  FolderFiles cut = sized;
  // The digits end where the text ends. 1523 may be only the start of a longer number, and as
  // "metadata" never closes it must not be published.
  cut.index_head.text = R"({"metadata":{"total_size":1523)";
  facts = facts_from_files(cut);
  EXPECT_EQ(facts.parameters, std::nullopt);
  EXPECT_EQ(facts.weights_bytes, 15231272960u) << "the safetensors files' own sizes";

  // An index that puts its weight map first says nothing in its head.
  FolderFiles late = sized;
  // Here "metadata" is a key inside the weight map, at depth 2, so the reader must not take its 5
  // for the total size.
  late.index_head.text = R"({"weight_map":{"a":"b","metadata":{"total_size":5}})";
  EXPECT_EQ(facts_from_files(late).parameters, std::nullopt);

  // Quantized weights' size says nothing of the count.
  FolderFiles awq = with_config(R"({"quantization_config":{"bits":4,"quant_method":"awq"},"torch_dtype":"float16"})");
  // The same index gave a count above. The float16 in this config would allow the same division,
  // so only the quantization block prevents it.
  awq.index_head = sized.index_head;
  EXPECT_EQ(facts_from_files(awq).parameters, std::nullopt);

  // Without an index: every header, summed exactly; the type from the
  // tensors when the config has none.
  FolderFiles headers = with_config(R"({"architectures":["Qwen2ForCausalLM"],"max_position_embeddings":32768})");
  // Must equal the number of headers below, or header_totals gives nothing.
  headers.safetensors_count = 2;
  headers.safetensors_bytes = 988097824;
  // The second header covers several edge cases: two data types in one file, a shape of three
  // dimensions, an empty shape that counts as one value, and padding spaces after the closing
  // brace.
  headers.headers = {header("BF16", "[151936,896]", 272269312),
                     "{\"a\":{\"dtype\":\"BF16\",\"shape\":[896],\"data_offsets\":[0,1792]},"
                     "\"b\":{\"dtype\":\"F32\",\"shape\":[4,2,3],\"data_offsets\":[1792,1888]},"
                     "\"c\":{\"dtype\":\"BF16\",\"shape\":[],\"data_offsets\":[1888,1890]}}   "};
  facts = facts_from_files(headers);
  // The first file's tensor, then 896, then 4 * 2 * 3 = 24, then 1 for the empty shape.
  EXPECT_EQ(facts.parameters, 151936u * 896 + 896 + 24 + 1);
  EXPECT_EQ(facts.parameters_from, "headers");
  // BF16 holds far more bytes than the 96 of F32, and is reported under the name configs use.
  EXPECT_EQ(facts.dtype, "bfloat16");
  EXPECT_EQ(facts.weights_bytes, 988097824u);

  // One header missing (too long, or the 17th file): no count at all.
  FolderFiles missing = headers;
  // The number of headers still matches here, so it is the empty entry that must stop the sum.
  // Removing the entry next leaves one header for two files and tests the size comparison instead.
  missing.headers[1] = std::nullopt;
  EXPECT_EQ(facts_from_files(missing).parameters, std::nullopt);
  missing.headers.pop_back();
  EXPECT_EQ(facts_from_files(missing).parameters, std::nullopt);

  // Packed quantized tensors count several values each.
  FolderFiles packed = with_config(R"({"quantization_config":{"bits":4,"quant_method":"gptq"}})");
  packed.safetensors_count = 1;
  // 512 * 4096 integers of 4 bytes make 8388608 bytes. At 4 bits each integer has room for 8
  // weights, so the product of the shape would be too low a count.
  packed.headers = {header("I32", "[512,4096]", 8388608, "model.layers.0.mlp.down_proj.qweight")};
  EXPECT_EQ(facts_from_files(packed).parameters, std::nullopt);
  // FP8 weights hold one value per byte: counted.
  FolderFiles fp8 = with_config(R"({"quantization_config":{"quant_method":"fp8"}})");
  fp8.safetensors_count = 1;
  // The config says quantized, but F8_E4M3 is not an integer type, so the shape's product of
  // 1048576 is the count.
  fp8.headers = {header("F8_E4M3", "[1024,1024]", 1048576)};
  EXPECT_EQ(facts_from_files(fp8).parameters, 1048576u);
  // The config names no type, so this one comes from the header, translated from its safetensors
  // name.
  EXPECT_EQ(facts_from_files(fp8).dtype, "float8_e4m3fn");

  // PyTorch weights only.
  FolderFiles bins = with_config(kQwen25);
  // The size of these files is known and so is the bfloat16 type, yet no count is estimated: the
  // estimate uses only an index's total size.
  bins.other_weight_count = 2;
  bins.other_weight_bytes = 2000;
  EXPECT_EQ(facts_from_files(bins).weights_bytes, 2000u);
  EXPECT_EQ(facts_from_files(bins).parameters, std::nullopt);
}

// One unusable header must discard everything read from it, including tensors that were complete
// before the error.
TEST(ModelFacts, HeadersThatAreNotTensorTablesCountNothing) {
  // Each text breaks one rule of HeaderReader. In the overflow case each factor fits in 64 bits
  // but their product, 2^64, does not. In the last one the tensor is closed and already added when
  // the text ends, so only the failed parse keeps its 2 values out.
  const std::string bad[] = {
      "",
      "[1,2]",
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[2,2]}}",                               // no offsets
      "{\"a\":{\"shape\":[2,2],\"data_offsets\":[0,8]}}",                           // no type
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[2,-2],\"data_offsets\":[0,8]}}",       // negative
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[2.5],\"data_offsets\":[0,8]}}",        // fraction
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[\"2\"],\"data_offsets\":[0,8]}}",      // text
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[[2]],\"data_offsets\":[0,8]}}",        // nested
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[8,0]}}",          // backwards
      "{\"a\":5}",
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,8]}}",  // overflow
      "{\"a\":{\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[0,4]}",          // cut
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    FolderFiles files;
    // Matches the single header, so the refusal comes from its text and not from a wrong number of
    // files.
    files.safetensors_count = 1;
    files.headers = {text};
    ModelFacts facts = facts_from_files(files);
    EXPECT_EQ(facts.parameters, std::nullopt);
    // The config is absent, so a type here could only have leaked from the refused header.
    EXPECT_EQ(facts.dtype, std::nullopt);
  }
}

// Besides the message, this checks that a bad config costs nothing but the config's own facts.
TEST(ModelFacts, AConfigThatTellsNothingSaysWhy) {
  struct Case {
    const char* what;
    ShippedFile config;
    bool has_config;
    const char* problem;  ///< a part of it
  };
  // Column 25 is the closing brace after the trailing comma. The oversized text is all spaces,
  // which is not valid JSON either, so its message also proves that the size is checked before
  // parsing. A missing file is no problem to report, while an empty one is.
  const Case cases[] = {
      {"missing", {ShippedFile::State::absent, ""}, false, nullptr},
      {"unreadable", {ShippedFile::State::unreadable, ""}, true, "config.json could not be read."},
      {"not JSON", {ShippedFile::State::shipped, "{\"architectures\": [\"X\"],}"}, true,
       "config.json is not valid JSON: parse error at line 1, column 25"},
      {"empty", {ShippedFile::State::shipped, ""}, true, "config.json is not valid JSON: "},
      {"not an object", {ShippedFile::State::shipped, "[1]"}, true, "config.json does not hold a JSON object."},
      {"too large", {ShippedFile::State::shipped, std::string(kConfigBound + 1, ' ')}, true,
       "config.json is larger than 512 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFiles files;
    files.name = "m";
    files.config = c.config;
    // One weight file without its header: enough for a size, not for a count.
    files.safetensors_count = 1;
    files.safetensors_bytes = 100;
    ModelFacts facts = facts_from_files(files);
    EXPECT_EQ(facts.has_config, c.has_config);
    if (c.problem) {
      // ASSERT ends the test here when there is no message; the next lines would otherwise
      // dereference an empty optional.
      ASSERT_TRUE(facts.config_problem.has_value());
      EXPECT_THAT(*facts.config_problem, HasSubstr(c.problem));
      // The library puts its exception name in brackets before its message, and read_config must
      // have cut that off.
      EXPECT_THAT(*facts.config_problem, ::testing::Not(HasSubstr("json.exception")));
    } else {
      EXPECT_EQ(facts.config_problem, std::nullopt);
    }
    EXPECT_EQ(facts.architecture, std::nullopt);
    EXPECT_EQ(facts.context_length, std::nullopt);
    EXPECT_EQ(facts.weights_bytes, 100u) << "the weights are still there";
  }
}

// Comparing the dumped text fixes the order of the keys as well as their names, and shows that
// unknowns are written as null rather than left out.
TEST(ModelFacts, ReplyHasEveryKeyInOrderUnknownsNull) {
  FolderFiles files;
  files.name = "Empty";
  EXPECT_EQ(to_json(facts_from_files(files)).dump(),
            R"({"name":"Empty","hasConfig":false,"configProblem":null,"architecture":null,"modelType":null,)"
            R"("parameters":null,"parametersFrom":null,"dtype":null,"quantization":null,"quantizationBits":null,)"
            R"("contextLength":null,"weightsBytes":null,"diskBytes":null})");
  // The same two facts are null for the empty folder above, so this shows they are filled when the
  // config names them.
  ModelFacts facts = facts_from_files(with_config(kQwen25));
  EXPECT_EQ(facts.architecture, "Qwen2ForCausalLM");
  EXPECT_EQ(facts.model_type, "qwen2");
}

// ------------------------------------------------------ the script's output

TEST(FolderFactsOutput, ReadsEachFolderAndTheFilesItShipped) {
  // Lines that begin with a pipe carry file content, and the others are the script's own records.
  // The sample mixes in noise around the markers, an empty size after "D", a folder name that
  // looks like a record, and content lines that read like records once their pipe is removed.
  const std::string output =
      "profile noise\n__MODEL_FACTS__\n"
      "F Qwen2.5-0.5B\nD 971204\nW 988097824 1 0 0\nC\n|{\n|  \"max_position_embeddings\": 32768\n|}\n\n"
      "H 10\n|{\"a\":1}  \n"
      "F F x\nD \nW 0 0 0 0\nU config\nI\n|{\"metadata\":{}}\n"
      "F huggingface\nD 5\n"
      "F ..\nD 5\n"
      "F Line\r\nD 8\nC\n||\n|C\n|F y\n|\n"
      "__MODEL_FACTS_END__\nstderr after the end\n";
  // Text before the first marker and after the end marker must not disturb the result.
  auto folders = read_folder_facts_output(output);
  ASSERT_TRUE(folders.has_value());
  // Five folders are listed, but "huggingface" and ".." must be left out.
  ASSERT_EQ(folders->size(), 3u);
  const FolderFiles& qwen = (*folders)[0];
  EXPECT_EQ(qwen.name, "Qwen2.5-0.5B");
  EXPECT_EQ(qwen.disk_kib, 971204u);
  EXPECT_EQ(qwen.safetensors_bytes, 988097824u);
  EXPECT_EQ(qwen.safetensors_count, 1u);
  EXPECT_EQ(qwen.config.state, ShippedFile::State::shipped);
  // The content lines are joined by newlines with none added at the end, and the indentation
  // inside them is kept.
  EXPECT_EQ(qwen.config.text, "{\n  \"max_position_embeddings\": 32768\n}");
  EXPECT_EQ(qwen.index_head.state, ShippedFile::State::absent);
  ASSERT_EQ(qwen.headers.size(), 1u);
  // Trailing spaces belong to the content and must survive.
  EXPECT_EQ(qwen.headers[0], "{\"a\":1}  ");

  const FolderFiles& spaced = (*folders)[1];
  // Only the first "F " is the record's mark; the rest of the line, space included, is the name.
  EXPECT_EQ(spaced.name, "F x");
  // An empty size is unknown, not 0.
  EXPECT_EQ(spaced.disk_kib, std::nullopt);
  EXPECT_EQ(spaced.config.state, ShippedFile::State::unreadable);
  EXPECT_EQ(spaced.index_head.text, "{\"metadata\":{}}");

  // Shipped lines never pass for the script's own, whatever they hold.
  const FolderFiles& line = (*folders)[2];
  // The carriage return at the end of the line is not part of the name.
  EXPECT_EQ(line.name, "Line");
  // One pipe is removed from each line, so "||" leaves "|", and "|C" and "|F y" stay content
  // instead of starting a file or a folder. The last line is empty, which is why the text ends in
  // a newline.
  EXPECT_EQ(line.config.text, "|\nC\nF y\n");

  // Without the end marker the output may have lost folders, so the whole of it is refused rather
  // than returned in part.
  EXPECT_EQ(read_folder_facts_output("__MODEL_FACTS__\nF a\nC\n|{"), std::nullopt) << "cut short";
  EXPECT_EQ(read_folder_facts_output("ssh: connect to host x port 22: Connection refused"), std::nullopt);
  // Both markers with nothing between them is a valid answer, an empty list, and must differ from
  // the failures above.
  auto none = read_folder_facts_output("__MODEL_FACTS__\n__MODEL_FACTS_END__\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vantorel
