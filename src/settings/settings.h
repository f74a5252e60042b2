// The settings records: the whole persistent configuration of the product,
// with their one JSON form (used on the bridge and in the settings file),
// the reading rules and the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shared_facts.h"
#include "util/json.h"
#include "settings/uuid.h"

namespace vantorel {

enum class ServerKind { Remote, Local };

/// One machine the user manages.
struct Server {
  Uuid id;
  std::string name;
  ServerKind kind = ServerKind::Remote;
  std::string hostname;
  std::uint16_t port = kDefaultSshPort;
  std::string username;
  std::string ssh_key_path;
  std::string models_directory;

  bool is_local() const { return kind == ServerKind::Local; }
  friend bool operator==(const Server&, const Server&) = default;
};

/// How new model containers are created.
struct VllmSettings {
  std::string image;
  std::string extra_args;
  std::uint16_t port_range_start = 0;
  std::uint16_t port_range_end = 0;
  std::string gpus;

  static VllmSettings defaults();
  friend bool operator==(const VllmSettings&, const VllmSettings&) = default;
};

/// The local MLX server of a Mac.
struct MlxSettings {
  std::string python_path;
  std::uint16_t port = 0;

  static MlxSettings defaults();
  friend bool operator==(const MlxSettings&, const MlxSettings&) = default;
};

struct Settings {
  std::vector<Server> servers;
  std::optional<Uuid> selected_server_id;
  VllmSettings vllm = VllmSettings::defaults();
  MlxSettings mlx = MlxSettings::defaults();

  /// One local "This Computer" server with a fresh random id, selected.
  static Settings defaults();
  friend bool operator==(const Settings&, const Settings&) = default;
};

/// The JSON form, every key present in the fixed order.
Json to_json(const Server& server);
Json to_json(const Settings& settings);

/// Reads settings from an already parsed JSON value. Returns the settings or
/// a description of the first problem.
std::variant<Settings, std::string> settings_from_json(const Json& value);

/// Reads one server record (as in the `servers` list); returns it or a
/// description of the first problem.
std::variant<Server, std::string> server_from_json(const Json& value);

/// Parses JSON text (white space around the one object allowed) and reads
/// it; a key given twice in any object is an error.
std::variant<Settings, std::string> parse_settings(std::string_view text);

/// Parses JSON text, refusing duplicate keys in any object.
std::variant<Json, std::string> parse_json_strict(std::string_view text);

/// Two-space pretty JSON without a final line break: the settings file.
std::string to_file_text(const Settings& settings);

}  // namespace vantorel
