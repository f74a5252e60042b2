/*
 * Reads, checks and writes the launch settings kept per server and model in one JSON file. Loading
 * goes from file text through servers_object to read_model_launch_settings, which checks a single
 * record; saving goes through to_file_text and replace_file. Problems come back as text in a
 * variant, and a missing file counts as no settings. Keys the reader does not know are ignored, so
 * they are gone once a loaded file is written back.
 */
#include "settings/model_settings.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/file_replace.h"
#include "util/text.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Written to each file and required on reading. The refusal text in servers_object spells the
// number out, so change both together.
constexpr int kFileVersion = 1;

// Thrown by the field helpers and caught in read_model_launch_settings, which turns it into a
// returned text; use those helpers inside its try block.
struct Refusal {
  std::string sentence;
};

// A null value counts as absent, which matches to_json writing null for unset fields. The pointer
// refers into `value`.
const Json* field(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

// Blank text comes back as an empty string, not as nothing; the caller decides whether that means
// unset.
std::optional<std::string> text_field(const Json& value, const char* key, const char* sentence) {
  const Json* it = field(value, key);
  if (it == nullptr) return std::nullopt;
  if (!it->is_string()) throw Refusal{sentence};
  return std::string(trim(it->get_ref<const std::string&>()));
}

// Whole numbers only: 2.0 from a careless writer is still two, 2.5 is not.
std::optional<std::int64_t> whole_field(const Json& value, const char* key, std::int64_t low, std::int64_t high,
                                        const char* sentence) {
  const Json* it = field(value, key);
  if (it == nullptr) return std::nullopt;
  std::int64_t number = 0;
  if (it->is_number_integer()) {
    // Compared as unsigned first, because a value beyond the signed 64-bit range would turn
    // negative in the conversion below. This needs `high` to be zero or more.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)) throw Refusal{sentence};
    number = it->get<std::int64_t>();
  } else if (it->is_number_float()) {
    double real = it->get<double>();
    // The range is checked before the cast, since converting NaN or an out-of-range double to an
    // integer is undefined. 64.0 passes as 64; 2.5 differs from its floor, 2, and is refused.
    if (!std::isfinite(real) || real != std::floor(real) || real < static_cast<double>(low) ||
        real > static_cast<double>(high)) {
      throw Refusal{sentence};
    }
    number = static_cast<std::int64_t>(real);
  } else {
    throw Refusal{sentence};
  }
  if (number < low || number > high) throw Refusal{sentence};
  return number;
}

// Digits with at most one lower-case unit letter: "16g" has two digits and one more character, so
// it passes; "16gb" has two more and "g" has no digit, so both fail.
bool is_shm_size(std::string_view text) {
  if (text.empty()) return false;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return false;
  if (digits == text.size()) return true;
  return digits + 1 == text.size() && (text.back() == 'k' || text.back() == 'm' || text.back() == 'g');
}

// The file's whole text; nothing when there is no file; why not otherwise.
std::variant<std::optional<std::string>, std::string> read_file_text(const fs::path& path) {
  std::error_code ec;
  // Only a definite "does not exist" counts as no file. If the check itself fails, the open below
  // is still tried, so trouble is reported rather than taken for empty settings.
  if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + utf8_lossy(path.string());
  std::ostringstream buffer;
  // An empty file yields empty text, which servers_object later refuses as invalid JSON.
  buffer << in.rdbuf();
  if (in.bad()) return "cannot read " + utf8_lossy(path.string());
  return std::optional<std::string>(buffer.str());
}

// Parses `text` into `root` and returns its "servers" object, or why the
// file as a whole is unusable.
std::variant<const Json*, std::string> servers_object(std::string_view text, Json& root) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw. The returned
  // pointer refers into `root`, so the caller must keep `root` alive and unchanged while using it.
  root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::string("it is not valid JSON");
  if (!root.is_object()) return std::string("it does not hold an object");
  auto version = root.find("version");
  // The version must be stored as an integer: 1.0 is refused just like a missing version.
  if (version == root.end() || !version->is_number_integer() || version->get<std::int64_t>() != kFileVersion) {
    return std::string("it is not version 1");
  }
  auto servers = root.find("servers");
  if (servers == root.end() || !servers->is_object()) return std::string("it has no \"servers\" object");
  return &*servers;
}

std::string server_entry_problem(const std::string& server_id) {
  return "the entry of server " + server_id + " is not an object";
}

// Puts the model and server in front of the problem, since the bare sentence does not say which
// record in the file is at fault.
std::variant<ModelLaunchSettings, std::string> read_stored_record(const std::string& server_id,
                                                                  const std::string& model, const Json& record) {
  auto read = read_model_launch_settings(record);
  if (auto* problem = std::get_if<std::string>(&read)) return model + " on server " + server_id + ": " + *problem;
  return read;
}

}  // namespace

// True when each field equals its default. A field set to an empty string still counts as set.
bool ModelLaunchSettings::empty() const { return *this == ModelLaunchSettings{}; }

// Unset fields are written as null rather than left out, so each record shows the full set of
// keys; the reader treats both alike.
Json to_json(const ModelLaunchSettings& s) {
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["image"] = or_null(s.image);
  out["gpus"] = or_null(s.gpus);
  out["tensorParallelSize"] = or_null(s.tensor_parallel_size);
  out["maxModelLen"] = or_null(s.max_model_len);
  out["gpuMemoryUtilization"] = or_null(s.gpu_memory_utilization);
  out["shmSize"] = or_null(s.shm_size);
  out["extraArgs"] = or_null(s.extra_args);
  out["publish"] = s.publish ? Json(*s.publish == PublishScope::server ? "server" : "all") : Json(nullptr);
  out["apiKey"] = or_null(s.api_key);
  return out;
}

// Checks fields in order and stops at the first problem, so the caller gets either a complete
// record or one sentence, never a half-filled record.
std::variant<ModelLaunchSettings, std::string> read_model_launch_settings(const Json& value) {
  if (!value.is_object()) return std::string("Launch settings must be an object.");
  try {
    ModelLaunchSettings s;
    // A blank image means unset, as does a blank shmSize below. For gpus and extraArgs a blank
    // text is kept as an empty string, distinct from unset.
    if (std::string image = text_field(value, "image", "Image must be a text.").value_or(""); !image.empty()) {
      s.image = std::move(image);
    }
    s.gpus = text_field(value, "gpus", "GPUs must be a text.");
    if (auto n = whole_field(value, "tensorParallelSize", 1, 64,
                             "Tensor parallel size must be a whole number from 1 to 64.")) {
      s.tensor_parallel_size = static_cast<int>(*n);
    }
    s.max_model_len = whole_field(value, "maxModelLen", 1, 10'000'000,
                                  "Maximum model length must be a whole number from 1 to 10,000,000.");
    if (const Json* share = field(value, "gpuMemoryUtilization")) {
      constexpr const char* kShare = "GPU memory utilization must be a number from 0.05 to 1.0.";
      // is_number also accepts integers, so a plain 1 is read as 1.0.
      if (!share->is_number()) throw Refusal{kShare};
      double fraction = share->get<double>();
      if (!std::isfinite(fraction) || fraction < 0.05 || fraction > 1.0) throw Refusal{kShare};
      s.gpu_memory_utilization = fraction;
    }
    std::string shm = text_field(value, "shmSize", "Shared memory size must be a text.").value_or("");
    if (!shm.empty()) {
      if (!is_shm_size(shm)) {
        throw Refusal{"Shared memory size must be a whole number, optionally followed by k, m or g (like 16g)."};
      }
      s.shm_size = std::move(shm);
    }
    s.extra_args = text_field(value, "extraArgs", "Extra vLLM arguments must be a text.");
    if (const Json* publish = field(value, "publish")) {
      constexpr const char* kPublish = "Publish must be \"all\" (every address of the server) or \"server\" (the server only).";
      if (!publish->is_string()) throw Refusal{kPublish};
      const std::string& word = publish->get_ref<const std::string&>();
      if (word == "all") {
        s.publish = PublishScope::all;
      } else if (word == "server") {
        s.publish = PublishScope::server;
      } else {
        throw Refusal{kPublish};
      }
    }
    if (const Json* key = field(value, "apiKey")) {
      if (!key->is_boolean()) throw Refusal{"Require an API key must be true or false."};
      s.api_key = key->get<bool>();
    }
    return s;
  } catch (const Refusal& refusal) {
    return refusal.sentence;
  }
}

// Returns a copy; an unknown server or model gives settings with nothing set, so callers cannot
// tell "not stored" from "empty".
ModelLaunchSettings ModelSettingsFile::find(const std::string& server_id, const std::string& model) const {
  auto server = servers.find(server_id);
  if (server == servers.end()) return {};
  auto record = server->second.find(model);
  return record == server->second.end() ? ModelLaunchSettings{} : record->second;
}

// Keeps the rule that `servers` holds no empty record and no server without models. Putting empty
// settings therefore erases: clearing a server's last model removes the server too.
void ModelSettingsFile::put(const std::string& server_id, const std::string& model, ModelLaunchSettings settings) {
  if (!settings.empty()) {
    servers[server_id][model] = std::move(settings);
    return;
  }
  auto server = servers.find(server_id);
  if (server == servers.end()) return;
  server->second.erase(model);
  if (server->second.empty()) servers.erase(server);
}

// All or nothing: one bad entry refuses the whole file, so a later save cannot silently drop
// records that were not understood.
std::variant<ModelSettingsFile, std::string> parse_model_settings_file(std::string_view text) {
  Json root;
  auto servers = servers_object(text, root);
  if (auto* problem = std::get_if<std::string>(&servers)) return *problem;
  ModelSettingsFile file;
  for (const auto& [server_id, models] : std::get<const Json*>(servers)->items()) {
    if (!models.is_object()) return server_entry_problem(server_id);
    for (const auto& [model, record] : models.items()) {
      auto read = read_stored_record(server_id, model, record);
      if (auto* problem = std::get_if<std::string>(&read)) return *problem;
      // Goes through put, so a stored record with every field null leaves no trace in the result.
      file.put(server_id, model, std::get<ModelLaunchSettings>(std::move(read)));
    }
  }
  return file;
}

// The exact counterpart of parse_model_settings_file: the version and "servers" keys written here
// are the ones servers_object demands.
std::string to_file_text(const ModelSettingsFile& file) {
  Json servers = Json::object();
  for (const auto& [server_id, models] : file.servers) {
    Json records = Json::object();
    for (const auto& [model, record] : models) records[model] = to_json(record);
    servers[server_id] = std::move(records);
  }
  Json root = Json::object();
  root["version"] = kFileVersion;
  root["servers"] = std::move(servers);
  return root.dump(2) + "\n";
}

fs::path model_settings_file_path(const fs::path& config_dir) { return config_dir / "model-settings.json"; }

std::variant<ModelSettingsFile, std::string> load_model_settings(const fs::path& config_dir) {
  auto text = read_file_text(model_settings_file_path(config_dir));
  if (auto* problem = std::get_if<std::string>(&text)) return *problem;
  const auto& content = std::get<std::optional<std::string>>(text);
  if (!content) return ModelSettingsFile{};
  return parse_model_settings_file(*content);
}

// Checks the file's outer shape but reads just the requested record, so a bad record of another
// model, which would make load_model_settings fail, does not matter here.
std::variant<ModelLaunchSettings, std::string> load_model_launch_settings(const fs::path& config_dir,
                                                                          const std::string& server_id,
                                                                          const std::string& model) {
  auto text = read_file_text(model_settings_file_path(config_dir));
  if (auto* problem = std::get_if<std::string>(&text)) return *problem;
  const auto& content = std::get<std::optional<std::string>>(text);
  if (!content) return ModelLaunchSettings{};
  Json root;
  auto servers = servers_object(*content, root);
  if (auto* problem = std::get_if<std::string>(&servers)) return *problem;
  const Json& all = *std::get<const Json*>(servers);
  auto models = all.find(server_id);
  // Neither an unknown server nor an unknown model is an error; both give settings with nothing
  // set.
  if (models == all.end()) return ModelLaunchSettings{};
  if (!models->is_object()) return server_entry_problem(server_id);
  auto record = models->find(model);
  if (record == models->end()) return ModelLaunchSettings{};
  return read_stored_record(server_id, model, *record);
}

// Replaces the whole file, so `file` must hold the records of all servers, not just the changed
// one. Returns the problem, or nothing on success.
std::optional<std::string> write_model_settings(const fs::path& config_dir, const ModelSettingsFile& file) {
  std::error_code ec;
  // An existing directory is not an error, so this is needed only for the first save but harmless
  // later.
  fs::create_directories(config_dir, ec);
  if (ec) return "cannot create directory " + config_dir.string() + ": " + ec.message();
  // The temporary file sits in the same directory as the target, which keeps the final move within
  // one file system. Its name is fixed, so saves to one directory must not overlap.
  return replace_file(model_settings_file_path(config_dir), config_dir / "model-settings.json.tmp",
                      to_file_text(file));
}

}  // namespace vantorel
