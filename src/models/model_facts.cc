/*
 * Turns the texts and sizes gathered from one model folder into facts, and leaves unknown whatever
 * they do not support. facts_from_files parses the config first, because the data type and
 * quantization found there decide how the later steps may count parameters. The count then comes
 * from the index head, from the safetensors headers when there is no index, or from the index's
 * total size divided by the bytes of one value. Index and headers go through SAX readers that
 * track nesting depth and return false to stop a parse, so no JSON tree is built for them.
 */
#include "models/model_facts.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "util/text.h"

namespace vantorel {

namespace {

// The files are parsed into plain (sorted) maps: a header can name ten
// thousand tensors, and keeping insertion order costs a search per key.
using PlainJson = nlohmann::json;

// Larger than any real count, and far from overflowing a product of two.
constexpr double kLargestCount = 1e15;

// Accepts finite numbers above 0 and up to kLargestCount. A missing key (null pointer), a JSON
// null and a numeric string like "2048" all give nothing, so callers need no type checks of their
// own.
std::optional<double> positive_number(const PlainJson* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double n = value->get<double>();
  if (!std::isfinite(n) || n <= 0 || n > kLargestCount) return std::nullopt;
  return n;
}

// 4.0 passes as 4 while 2.5 gives nothing. The cast is exact, since the bound of 1e15 lies below
// 2^53, where a double still holds each whole number.
std::optional<std::uint64_t> positive_count(const PlainJson* value) {
  auto n = positive_number(value);
  if (!n || *n != std::floor(*n)) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// Returns a pointer into the parsed document, valid only while that document lives unchanged. A
// null or non-object argument gives null, so lookups can be nested without a check between them.
const PlainJson* member(const PlainJson* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A key that is there but holds null, as in "rope_scaling": null, counts as missing here.
const PlainJson* object_member(const PlainJson* object, std::string_view key) {
  const PlainJson* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

// Text that is empty after trimming counts as missing, so a caller's value_or fallback applies to
// it too.
std::optional<std::string> text_member(const PlainJson* object, std::string_view key) {
  const PlainJson* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text(trim(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// The config of the language model inside a multimodal (or encoder-decoder)
// config, where vLLM reads the lengths; the config itself otherwise.
const PlainJson* text_config_of(const PlainJson& config) {
  // The order decides when a config has several of these blocks: the first one that is an object
  // wins, and a key holding anything else is passed over.
  for (std::string_view key : {"text_config", "llm_config", "language_config", "decoder", "generator"}) {
    if (const PlainJson* nested = object_member(&config, key)) return nested;
  }
  // This text config sits two levels down. Without a "thinker_config" the inner call gives null,
  // the outer one passes it on, and the config itself is returned.
  if (const PlainJson* nested = object_member(object_member(&config, "thinker_config"), "text_config")) return nested;
  return &config;
}

// vLLM's length keys, each naming the longest sequence for some family.
constexpr std::array kLengthKeys = {"max_position_embeddings", "n_positions",       "max_seq_len",
                                    "seq_length",              "model_max_length",  "max_target_positions",
                                    "max_sequence_length",     "max_seq_length",    "seq_len"};

// Takes the minimum over the keys that hold a usable number, then lets model_max_length replace it
// even when larger. With max_position_embeddings 8192 and model_max_length 131072 the loop ends at
// 8192 and the result is 131072.
std::optional<double> derived_length(const PlainJson& config) {
  std::optional<double> shortest;
  for (const char* key : kLengthKeys) {
    if (auto n = positive_number(member(&config, key))) shortest = shortest ? std::min(*shortest, *n) : *n;
  }
  // Command-R and its relatives say their real length here.
  if (auto n = positive_number(member(&config, "model_max_length"))) shortest = *n;
  return shortest;
}

// The length the RoPE scaling of `config` gives `length`; nothing when its
// factor is no usable number.
std::optional<double> rope_scaled(const PlainJson& config, const std::string& model_type, double length) {
  // A null or non-object rope_scaling means no scaling, and the length goes back unchanged.
  const PlainJson* rope = object_member(&config, "rope_scaling");
  // Gemma 3 states its length already scaled.
  if (!rope || contains(model_type, "gemma3")) return length;
  // "rope_type" is preferred and "type" is the fallback. With neither, the type is "default",
  // which still reaches the multiplication below.
  std::string type = text_member(rope, "rope_type").value_or(text_member(rope, "type").value_or("default"));
  // These types describe a context the model was trained for as it stands.
  if (type == "su" || type == "longrope" || type == "llama3") return length;
  const PlainJson* factor_value = member(rope, "factor");
  // A missing factor means 1, but one that is present and unusable (text, null, 0, 1e300) makes
  // the whole length unknown rather than unscaled.
  std::optional<double> factor = factor_value ? positive_number(factor_value) : 1.0;
  if (!factor) return std::nullopt;
  if (type == "yarn") {
    // Yarn's factor applies to the original length, not to the stated one, which may already be
    // stretched. With a stated 163840, an original 4096 and a factor of 40, the result is 4096 *
    // 40 = 163840.
    if (auto original = positive_number(member(rope, "original_max_position_embeddings"))) length = *original;
  }
  return length * *factor;
}

// The outer config is asked before the text config, and torch_dtype before dtype. The value "auto"
// names no type, so the search goes on past it instead of ending there.
std::optional<std::string> dtype_of(const PlainJson& config, const PlainJson& text) {
  for (const PlainJson* where : {&config, &text}) {
    for (std::string_view key : {"torch_dtype", "dtype"}) {
      auto value = text_member(where, key);
      if (!value) continue;
      std::string name = to_lower_ascii(*value);
      // Makes "torch.float16" and "float16" the same name, which bytes_per_value relies on when it
      // compares.
      if (name.starts_with("torch.")) name.erase(0, 6);
      if (name != "auto") return name;
    }
  }
  return std::nullopt;
}

// Bytes of one value of a config's data type; nothing when unknown.
std::optional<std::uint64_t> bytes_per_value(const std::optional<std::string>& dtype) {
  if (!dtype) return std::nullopt;
  if (*dtype == "bfloat16" || *dtype == "float16" || *dtype == "half") return 2;
  if (*dtype == "float32" || *dtype == "float") return 4;
  // The prefix covers names with a suffix, such as the "float8_e4m3fn" that main_header_dtype
  // produces.
  if (dtype->starts_with("float8")) return 1;
  return std::nullopt;
}

// What a config says about quantized weights. The flag is separate from the method because a block
// may exist without naming one, and its presence alone already rules out estimating a count from
// the weights' size.
struct Quantization {
  bool present = false;
  std::optional<std::string> method;
  std::optional<std::uint64_t> bits;
};

// Finds one quantization block, then fills method and bits from the most explicit statement down
// to what the method's name implies. Each later step runs only while its value is still unset, so
// the order of the steps is the order of precedence.
Quantization quantization_of(const PlainJson& config, const PlainJson& text) {
  Quantization q;
  const PlainJson* found = object_member(&config, "quantization_config");
  if (!found) found = object_member(&config, "compression_config");
  if (!found) found = object_member(&text, "quantization_config");
  bool mlx = false;
  if (!found) {
    // MLX writes its own block: group size and bits.
    found = object_member(&config, "quantization");
    mlx = found != nullptr;
  }
  if (!found) return q;
  q.present = true;
  q.method = text_member(found, "quant_method");
  if (q.method) q.method = to_lower_ascii(*q.method);
  // The comparison is with the JSON value true, so a number 1 or the text "true" does not switch
  // this on.
  bool four = member(found, "load_in_4bit") && *member(found, "load_in_4bit") == true;
  bool eight = member(found, "load_in_8bit") && *member(found, "load_in_8bit") == true;
  // A method named in the block itself wins. "mlx" is filled in only when the block came from the
  // "quantization" key.
  if (!q.method && mlx) q.method = "mlx";
  if (!q.method && (four || eight)) q.method = "bitsandbytes";
  // The first key with a usable count wins; the guard inside the loop keeps later keys from
  // replacing it.
  for (std::string_view key : {"bits", "w_bit", "weight_bits", "num_bits"}) {
    if (!q.bits) q.bits = positive_count(member(found, key));
  }
  // When both flags are true, 4 is taken, as the 8-bit line then finds the bits set.
  if (!q.bits && four) q.bits = 4;
  if (!q.bits && eight) q.bits = 8;
  if (!q.bits) {
    // Compressed tensors: the weights of the first group say it.
    const PlainJson* groups = object_member(found, "config_groups");
    // begin() may only be dereferenced on a non-empty object. The map is sorted, so the first
    // group is the one whose name sorts first, for example "group_0".
    if (groups && !groups->empty()) {
      q.bits = positive_count(member(object_member(&groups->begin().value(), "weights"), "num_bits"));
    }
  }
  if (!q.bits && q.method && q.method->starts_with("fp8")) q.bits = 8;
  if (!q.bits && q.method == "mxfp4") q.bits = 4;
  // A width above 64 is dropped as unusable, while the method and the presence flag stay.
  if (q.bits && *q.bits > 64) q.bits.reset();
  return q;
}

// ---------------------------------------------------------------- index

// Reads "metadata" from the head of an index, which may be cut anywhere:
// values count only once their object has closed.
class IndexMetadataReader : public nlohmann::json_sax<PlainJson> {
 public:
  // Published by end_object when "metadata" closes. Until then the numbers wait in size_ and
  // parameters_, so a head cut in the middle of a number, such as "total_size":1523, leaves these
  // empty.
  std::optional<std::uint64_t> total_size;
  std::optional<std::uint64_t> total_parameters;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t n) override {
    if (n > 0) take(static_cast<std::uint64_t>(n));
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    take(n);
    return true;
  }
  // Accepts a count written as a float if it is whole and within the bound. The range is checked
  // before the cast because converting an out-of-range double to an integer is undefined.
  bool number_float(number_float_t n, const string_t&) override {
    if (std::isfinite(n) && n > 0 && n <= kLargestCount && n == std::floor(n)) take(static_cast<std::uint64_t>(n));
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Depth 1 is the root object and depth 2 the inside of a top-level value such as "metadata".
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  // Every top-level key sets the flag anew, so leaving "metadata" also clears it. A "metadata" key
  // nested deeper does not count.
  bool key(string_t& key) override {
    if (depth_ == 1) in_metadata_ = key == "metadata";
    if (depth_ == 2) key_ = key;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && in_metadata_) {
      total_size = size_;
      total_parameters = parameters_;
      // Returning false makes sax_parse stop and report failure even though the read succeeded, so
      // its result cannot tell success from a broken head.
      return false;  // all that is wanted has been read
    }
    --depth_;
    return true;
  }
  // Arrays count as levels too: a number in a list inside "metadata" is at depth 3, and take
  // ignores it.
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Keeps a number only if it is a direct member of the top-level "metadata" object. Zero is
  // dropped, so it stays unknown.
  void take(std::uint64_t n) {
    if (depth_ != 2 || !in_metadata_ || n == 0) return;
    if (key_ == "total_size") size_ = n;
    if (key_ == "total_parameters") parameters_ = n;
  }
  int depth_ = 0;
  bool in_metadata_ = false;
  std::string key_;
  std::optional<std::uint64_t> size_;
  std::optional<std::uint64_t> parameters_;
};

// -------------------------------------------------------------- headers

// Sums the tensors of one safetensors header: the values of each (the
// product of its shape) and its bytes by data type. Anything but an object
// of tensors, each with a data type, a shape of counts and two offsets (and
// one "__metadata__" object of anything), makes the header unusable.
class HeaderReader : public nlohmann::json_sax<PlainJson> {
 public:
  // Meaningful only after a successful parse with complete() true. A refused header may leave sums
  // from the tensors read before the error.
  std::uint64_t values = 0;
  std::map<std::string, std::uint64_t> bytes_by_dtype;
  bool integer_tensors = false;  ///< packed quantized weights look like this

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  // A negative number is harmless in the metadata or in an unrelated field, but inside a shape it
  // is at depth 3, where scalar() refuses it.
  bool number_integer(number_integer_t n) override {
    if (n < 0) return scalar();
    return number(static_cast<std::uint64_t>(n));
  }
  bool number_unsigned(number_unsigned_t n) override { return number(n); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    // The metadata check comes first because "__metadata__" may hold a "dtype" entry of its own.
    if (!metadata_ && depth_ == 2 && field_ == "dtype") {
      dtype_ = value;
      return true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return false; }
  // Depth 2 opens one tensor, so the fields of the previous one are cleared here; otherwise a
  // tensor without a shape would inherit its neighbour's. Objects nested deeper are refused
  // outside the metadata.
  bool start_object(std::size_t) override {
    ++depth_;
    if (metadata_) return true;
    if (depth_ == 2) {
      dtype_.reset();
      // The product starts at 1, so an empty shape [], a single value, counts as one.
      shape_ = 1;
      has_shape_ = false;
      offsets_.clear();
    }
    return depth_ <= 2;
  }
  bool key(string_t& key) override {
    // Set again for each top-level name, so the tensor after "__metadata__" is read strictly
    // again.
    if (depth_ == 1) metadata_ = key == "__metadata__";
    if (depth_ == 2) field_ = key;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && !metadata_) {
      // The tensor is judged here, once all its fields have been seen, because they may come in
      // any order. Equal offsets are allowed and add 0 bytes.
      if (!dtype_ || !has_shape_ || offsets_.size() != 2 || offsets_[1] < offsets_[0]) return false;
      values += shape_;
      // Checking after the addition is enough: the sum so far and one shape are each at most 1e15,
      // far below what 64 bits hold.
      if (values > kLargestCount) return false;
      bytes_by_dtype[*dtype_] += offsets_[1] - offsets_[0];
      // Names such as "I32" or "U8" mark integer storage, in which one element may pack several
      // weights.
      if (dtype_->starts_with("I") || dtype_->starts_with("U")) integer_tensors = true;
    }
    if (depth_ == 1) closed_ = true;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (metadata_) return true;
    // A list may only be the direct value of a tensor's field. This refuses "[[2]]" as well as a
    // root that is an array.
    if (depth_ != 3) return false;
    // Set on the opening bracket, so that [] counts as a shape that is present.
    if (field_ == "shape") has_shape_ = true;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return closed_; }

 private:
  // A value that counts for nothing: only the metadata and a tensor's other
  // fields may hold one.
  bool scalar() const { return metadata_ ? depth_ >= 2 : depth_ == 2; }
  // Numbers at depth 3 are list elements and belong to the field named last; lists of other fields
  // are read and ignored.
  bool number(std::uint64_t n) {
    if (metadata_ || depth_ == 2) return scalar();
    if (depth_ != 3) return false;
    if (field_ == "shape") {
      // Dividing before multiplying keeps the product within the bound without overflow. For
      // [4294967296,4294967296] the second step compares 4294967296 with 1e15 / 4294967296 =
      // 232830 and refuses. A zero skips the division and makes the product 0.
      if (n != 0 && shape_ > static_cast<std::uint64_t>(kLargestCount) / n) return false;
      shape_ *= n;
    } else if (field_ == "data_offsets") {
      offsets_.push_back(n);
    }
    return true;
  }
  int depth_ = 0;
  bool metadata_ = false;
  bool closed_ = false;
  std::string field_;
  std::optional<std::string> dtype_;
  std::uint64_t shape_ = 1;
  bool has_shape_ = false;
  std::vector<std::uint64_t> offsets_;
};

// The HeaderReader sums of one file, added up over the whole folder.
struct HeaderTotals {
  std::uint64_t values = 0;
  std::map<std::string, std::uint64_t> bytes_by_dtype;
  bool integer_tensors = false;
};

// The sums over every header, or nothing when one is missing or unreadable.
std::optional<HeaderTotals> header_totals(const FolderFiles& files) {
  // The sizes must match, since a sum over some of the files would look like an exact count and be
  // too low.
  if (files.headers.empty() || files.headers.size() != files.safetensors_count) return std::nullopt;
  HeaderTotals totals;
  for (const auto& header : files.headers) {
    if (!header) return std::nullopt;
    // A fresh reader for each file keeps depth and tensor state from carrying over.
    HeaderReader reader;
    // Spaces after the closing brace are accepted, while other trailing text fails the parse.
    bool parsed = PlainJson::sax_parse(*header, &reader);
    if (!parsed || !reader.complete()) return std::nullopt;
    totals.values += reader.values;
    if (totals.values > kLargestCount) return std::nullopt;
    for (const auto& [dtype, bytes] : reader.bytes_by_dtype) totals.bytes_by_dtype[dtype] += bytes;
    totals.integer_tensors = totals.integer_tensors || reader.integer_tensors;
  }
  return totals;
}

// The data type that holds most of the weights, named as configs name it.
std::optional<std::string> main_header_dtype(const HeaderTotals& totals) {
  const std::pair<const std::string, std::uint64_t>* most = nullptr;
  for (const auto& entry : totals.bytes_by_dtype) {
    // Compares bytes, not values. The strict comparison over a sorted map gives a tie to the name
    // that sorts first.
    if (!most || entry.second > most->second) most = &entry;
  }
  if (!most) return std::nullopt;
  static const std::map<std::string, std::string> kNames = {
      {"BF16", "bfloat16"},      {"F16", "float16"},      {"F32", "float32"}, {"F64", "float64"},
      {"F8_E4M3", "float8_e4m3fn"}, {"F8_E5M2", "float8_e5m2"}};
  auto it = kNames.find(most->first);
  // A type outside the table keeps its header name in lower case, "I32" becoming "i32".
  return it != kNames.end() ? it->second : to_lower_ascii(most->first);
}

// ---------------------------------------------------------------- config

struct ConfigRead {
  // Both are empty when there is no config.json; otherwise exactly one is set.
  std::optional<PlainJson> config;
  std::optional<std::string> problem;
};

ConfigRead read_config(const ShippedFile& file) {
  if (file.state == ShippedFile::State::absent) return {};
  if (file.state == ShippedFile::State::unreadable) return {std::nullopt, "config.json could not be read."};
  // Checked before parsing, so an oversized text costs no parse and is reported by its size
  // whatever it holds.
  if (file.text.size() > kConfigBound) return {std::nullopt, "config.json is larger than 512 KiB."};
  try {
    PlainJson config = PlainJson::parse(file.text);
    if (!config.is_object()) return {std::nullopt, "config.json does not hold a JSON object."};
    return {std::move(config), std::nullopt};
  } catch (const PlainJson::exception& e) {
    // The library's own words, without its error code in brackets.
    std::string_view why = e.what();
    // Cuts a prefix of the form "[...] " and leaves a message of another form whole. The view
    // points into the exception's text, so it must be used before the catch block ends.
    if (auto end = why.find("] "); why.starts_with("[") && end != std::string_view::npos) why.remove_prefix(end + 2);
    // It quotes the bytes it stopped at, which need not be UTF-8.
    return {std::nullopt, "config.json is not valid JSON: " + utf8_lossy(why)};
  }
}

// An unknown becomes null rather than a missing key, so the reply has the same keys for every
// folder.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::optional<std::uint64_t> context_length_of(const PlainJson& config) {
  if (!config.is_object()) return std::nullopt;
  const PlainJson& text = *text_config_of(config);
  std::optional<double> length = derived_length(text);
  // A nested config without lengths: the outer one's are the model's own.
  const PlainJson* where = &text;
  // The address comparison tells whether there is a nested config at all; without one, the second
  // search would repeat the first. The scaling is later read from whichever config gave the
  // length.
  if (!length && &text != &config) {
    length = derived_length(config);
    where = &config;
  }
  if (!length) return std::nullopt;
  // Both types are joined so that a "gemma3" in either one is found by the substring test in
  // rope_scaled.
  std::string model_type =
      text_member(&config, "model_type").value_or("") + " " + text_member(&text, "model_type").value_or("");
  std::optional<double> scaled = rope_scaled(*where, model_type, *length);
  // The product of length and factor may leave the range even when both were within it, so it is
  // checked again before the cast. The cast drops a fraction: 2048 * 0.3 = 614.4 gives 614.
  if (!scaled || !std::isfinite(*scaled) || *scaled < 1 || *scaled > kLargestCount) return std::nullopt;
  return static_cast<std::uint64_t>(*scaled);
}

ModelFacts facts_from_files(const FolderFiles& files) {
  ModelFacts facts;
  facts.name = files.name;
  // True also for a config that could not be read; config_problem then says why nothing came of
  // it.
  facts.has_config = files.config.state != ShippedFile::State::absent;
  // A size whose product with 1024 would overflow 64 bits stays unknown.
  if (files.disk_kib && *files.disk_kib <= std::numeric_limits<std::uint64_t>::max() / 1024) {
    facts.disk_bytes = *files.disk_kib * 1024;
  }

  ConfigRead read = read_config(files.config);
  facts.config_problem = read.problem;
  Quantization quantization;
  if (read.config) {
    const PlainJson& config = *read.config;
    const PlainJson& text = *text_config_of(config);
    const PlainJson* architectures = member(&config, "architectures");
    // The nested config is asked when the outer list is missing, not an array or empty, but not
    // when its first entry is unusable.
    if (!architectures || !architectures->is_array() || architectures->empty()) {
      architectures = member(&text, "architectures");
    }
    if (architectures && architectures->is_array() && !architectures->empty() && architectures->front().is_string()) {
      std::string name(trim(architectures->front().get_ref<const std::string&>()));
      if (!name.empty()) facts.architecture = name;
    }
    facts.model_type = text_member(&config, "model_type");
    facts.dtype = dtype_of(config, text);
    quantization = quantization_of(config, text);
    // A block without a method is still reported, under the general name "quantized".
    facts.quantization = quantization.present ? quantization.method.value_or("quantized") : std::optional<std::string>();
    facts.quantization_bits = quantization.bits;
    facts.context_length = context_length_of(config);
  }

  // The index's head: the exact count when it gives one, and the weights'
  // size.
  std::optional<std::uint64_t> index_size;
  if (files.index_head.state == ShippedFile::State::shipped) {
    IndexMetadataReader reader;
    // The result is ignored on purpose: the head may be cut, and the reader itself ends the parse
    // once it has its metadata.
    PlainJson::sax_parse(files.index_head.text, &reader);
    index_size = reader.total_size;
    if (reader.total_parameters) {
      facts.parameters = reader.total_parameters;
      facts.parameters_from = "index";
    }
  }
  // Headers are used only when the folder has no index. An index that is there but unreadable does
  // not lead here.
  if (!facts.parameters && files.index_head.state == ShippedFile::State::absent) {
    if (auto totals = header_totals(files)) {
      // The config's own type wins; the headers fill the gap even when the count below is not
      // taken.
      if (!facts.dtype) facts.dtype = main_header_dtype(*totals);
      // Packed quantized weights hold several values in each integer.
      if (!(quantization.present && totals->integer_tensors) && totals->values > 0) {
        facts.parameters = totals->values;
        facts.parameters_from = "headers";
      }
    }
  }
  // An estimate, such as 15231233024 bytes / 2 for bfloat16 = 7615616512. Quantized weights are
  // left out because the config's data type does not give their size per value.
  if (!facts.parameters && index_size && !quantization.present) {
    auto bytes = bytes_per_value(facts.dtype);
    // Requires room for at least one value, so the estimate cannot come out as 0.
    if (bytes && *index_size >= *bytes) {
      facts.parameters = *index_size / *bytes;
      facts.parameters_from = "size";
    }
  }

  // The index's total is preferred to the file sizes. A size of 0 is not reported but left
  // unknown.
  if (index_size) {
    facts.weights_bytes = index_size;
  } else if (files.safetensors_count > 0 && files.safetensors_bytes > 0) {
    facts.weights_bytes = files.safetensors_bytes;
  } else if (files.other_weight_count > 0 && files.other_weight_bytes > 0) {
    facts.weights_bytes = files.other_weight_bytes;
  }
  return facts;
}

// The order of these assignments is the order of the keys in the reply, which the tests compare as
// text.
Json to_json(const ModelFacts& facts) {
  Json out = Json::object();
  out["name"] = facts.name;
  out["hasConfig"] = facts.has_config;
  out["configProblem"] = optional_json(facts.config_problem);
  out["architecture"] = optional_json(facts.architecture);
  out["modelType"] = optional_json(facts.model_type);
  out["parameters"] = optional_json(facts.parameters);
  out["parametersFrom"] = optional_json(facts.parameters_from);
  out["dtype"] = optional_json(facts.dtype);
  out["quantization"] = optional_json(facts.quantization);
  out["quantizationBits"] = optional_json(facts.quantization_bits);
  out["contextLength"] = optional_json(facts.context_length);
  out["weightsBytes"] = optional_json(facts.weights_bytes);
  out["diskBytes"] = optional_json(facts.disk_bytes);
  return out;
}

}  // namespace vantorel
