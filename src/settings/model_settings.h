// Launch choices for one model folder on one server, kept in
// "model-settings.json" beside the settings file so that file keeps its
// layout. A choice left unset (null) means "use the global setting, or
// vLLM's own default".
//
// Pure functions over values, plus the file's read and write; callers
// serialise writes (the commands that use them run on one thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

namespace vantorel {

/// Where a model's port is published on its server.
enum class PublishScope {
  all,     ///< every address of the server ("-p PORT:8000")
  server,  ///< the server's loopback only ("-p 127.0.0.1:PORT:8000"): reached there or through a tunnel
};

/// One folder's launch choices; each unset field falls back.
struct ModelLaunchSettings {
  std::optional<std::string> image;
  std::optional<std::string> gpus;
  std::optional<int> tensor_parallel_size;
  std::optional<std::int64_t> max_model_len;
  std::optional<double> gpu_memory_utilization;
  std::optional<std::string> shm_size;
  std::optional<std::string> extra_args;
  std::optional<PublishScope> publish;
  /// True: the model answers only requests that carry its key.
  std::optional<bool> api_key;

  /// True when nothing is set: such a record is not stored.
  bool empty() const;
  bool operator==(const ModelLaunchSettings&) const = default;
};

/// Every key, in the file's order, unset ones as null.
Json to_json(const ModelLaunchSettings& settings);

/// Reads and checks a record; returns it or the first problem as a sentence
/// for the user. Missing keys count as null; text fields are trimmed and
/// an empty image or shared-memory size counts as unset.
std::variant<ModelLaunchSettings, std::string> read_model_launch_settings(const Json& value);

/// Every stored record: server id, then folder name.
struct ModelSettingsFile {
  std::map<std::string, std::map<std::string, ModelLaunchSettings>> servers;

  /// The folder's record, or an empty one.
  ModelLaunchSettings find(const std::string& server_id, const std::string& model) const;
  /// Stores `settings` for the folder, or removes the record when it is empty.
  void put(const std::string& server_id, const std::string& model, ModelLaunchSettings settings);
};

/// Parses the file's text; returns the records or why they are unusable.
std::variant<ModelSettingsFile, std::string> parse_model_settings_file(std::string_view text);
/// The file's text: version 1, two-space indented, a final line break.
std::string to_file_text(const ModelSettingsFile& file);

/// "model-settings.json" inside a configuration directory.
std::filesystem::path model_settings_file_path(const std::filesystem::path& config_dir);

/// Loads the file; a missing file is an empty one. Returns why it cannot be
/// used otherwise (unreadable, not JSON, a bad record).
std::variant<ModelSettingsFile, std::string> load_model_settings(const std::filesystem::path& config_dir);

/// One folder's record, for the one step that uses it: a missing file, or a
/// file whose problems lie only in other folders' records, gives the
/// folder's own (empty when it has none). Returns why not when the file as a
/// whole, this server's entry or the folder's own record is unusable.
std::variant<ModelLaunchSettings, std::string> load_model_launch_settings(const std::filesystem::path& config_dir,
                                                                          const std::string& server_id,
                                                                          const std::string& model);

/// Replaces the file in one step (never half-written); returns the failed
/// operation's text, or nothing.
std::optional<std::string> write_model_settings(const std::filesystem::path& config_dir, const ModelSettingsFile& file);

}  // namespace vantorel
