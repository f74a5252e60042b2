/*
 * Turns the settings records into JSON and back. Reading goes from text through the strict parser
 * to a JSON value and then through small typed readers, which throw ReadError at the first
 * problem. The two public from_json functions catch it and return its text, so callers see a
 * variant and not that exception. Writing builds each object key by key, under the same key names
 * the readers look up.
 */
#include "settings/settings.h"

#include "platform/shared_facts.h"

#include <set>

namespace vantorel {

namespace {

// These words must stay the ones read_server accepts, or a written file could not be read back.
constexpr const char* kind_text(ServerKind kind) {
  return kind == ServerKind::Local ? "local" : "remote";
}

// Every reading error names where in the document it happened.
struct ReadError {
  std::string text;
};

// Throws, so it may only be called below a try that catches ReadError. Being noreturn, it lets
// read_u16 end in this call without a return value. A text looks like "servers[0].port: expected
// an integer from 0 to 65535".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ReadError{where + ": " + what};
}

// Returns a pointer into the object, usable only while that object lives unchanged. Null means the
// key is absent; a key holding JSON null still gives a pointer.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string read_text(const Json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string");
  return value.get<std::string>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, while values
// built in code may be signed and positive, so both kinds are handled. 65535 passes; 65536, -1 and
// 22.0, which is a floating-point number, reach the failure at the end.
std::uint16_t read_u16(const Json& value, const std::string& where) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= 65535) return static_cast<std::uint16_t>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  fail(where, "expected an integer from 0 to 65535");
}

Uuid read_uuid(const Json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a UUID string");
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) fail(where, "invalid UUID");
  return *id;
}

// Refuses only an absent key. A null value passes here and is refused by the typed reader that
// gets it.
const Json& require(const Json& object, const char* key, const std::string& where) {
  const Json* value = member(object, key);
  if (!value) fail(where, std::string("missing field `") + key + "`");
  return *value;
}

// Id, name and kind are required. The other keys may be missing and then keep the defaults of
// Server, but one that is present must have the right type, so a null hostname is an error.
Server read_server(const Json& value, const std::string& where) {
  if (!value.is_object()) fail(where, "expected an object");
  Server server;
  server.id = read_uuid(require(value, "id", where), where + ".id");
  server.name = read_text(require(value, "name", where), where + ".name");
  const std::string kind = read_text(require(value, "kind", where), where + ".kind");
  if (kind == "local") {
    server.kind = ServerKind::Local;
  } else if (kind == "remote") {
    server.kind = ServerKind::Remote;
  } else {
    fail(where + ".kind", "expected \"remote\" or \"local\"");
  }
  if (auto* v = member(value, "hostname")) server.hostname = read_text(*v, where + ".hostname");
  if (auto* v = member(value, "port")) server.port = read_u16(*v, where + ".port");
  if (auto* v = member(value, "username")) server.username = read_text(*v, where + ".username");
  if (auto* v = member(value, "sshKeyPath")) server.ssh_key_path = read_text(*v, where + ".sshKeyPath");
  if (auto* v = member(value, "modelsDirectory")) {
    server.models_directory = read_text(*v, where + ".modelsDirectory");
  }
  return server;
}

// Once the group is present, all its keys are required; a partial group is refused, not filled up
// from the defaults.
VllmSettings read_vllm(const Json& value) {
  const std::string where = "vllm";
  if (!value.is_object()) fail(where, "expected an object");
  VllmSettings vllm;
  vllm.image = read_text(require(value, "image", where), "vllm.image");
  vllm.extra_args = read_text(require(value, "extraArgs", where), "vllm.extraArgs");
  // Each end is checked only as a 16-bit number here; validate_settings checks their order.
  vllm.port_range_start = read_u16(require(value, "portRangeStart", where), "vllm.portRangeStart");
  vllm.port_range_end = read_u16(require(value, "portRangeEnd", where), "vllm.portRangeEnd");
  vllm.gpus = read_text(require(value, "gpus", where), "vllm.gpus");
  return vllm;
}

MlxSettings read_mlx(const Json& value) {
  const std::string where = "mlx";
  if (!value.is_object()) fail(where, "expected an object");
  MlxSettings mlx;
  mlx.python_path = read_text(require(value, "pythonPath", where), "mlx.pythonPath");
  mlx.port = read_u16(require(value, "port", where), "mlx.port");
  return mlx;
}

}  // namespace

VllmSettings VllmSettings::defaults() {
  // The values are matched to the fields by position, so reordering the struct's members means
  // reordering these. The two ports share a type and would swap without a compile error.
  return {"vllm/vllm-openai:cu130-nightly",
          "--tensor-parallel-size 1 --trust-remote-code --gpu-memory-utilization 0.70 "
          "--max-model-len 192000 --max-num-seqs 3 --max-num-batched-tokens 4096 "
          "--kv-cache-dtype fp8 --enable-prefix-caching",
          8000, 8100, "all"};
}

MlxSettings MlxSettings::defaults() { return {"~/mlx-env/bin/python", 8080}; }

// Each call makes a new random id, so two results do not compare equal. The vLLM and MLX groups
// come from the member initialisers of Settings.
Settings Settings::defaults() {
  Server local;
  local.id = Uuid::random_v4();
  local.name = "This Computer";
  local.kind = ServerKind::Local;
  local.hostname = "";
  local.port = kDefaultSshPort;
  local.models_directory = kDefaultModelsDirectory;
  Settings settings;
  // Must come before the push_back, which moves from local.
  settings.selected_server_id = local.id;
  settings.servers.push_back(std::move(local));
  return settings;
}

Json to_json(const Server& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["name"] = s.name;
  j["kind"] = kind_text(s.kind);
  j["hostname"] = s.hostname;
  j["port"] = s.port;
  j["username"] = s.username;
  j["sshKeyPath"] = s.ssh_key_path;
  j["modelsDirectory"] = s.models_directory;
  return j;
}

Json to_json(const Settings& settings) {
  Json servers = Json::array();
  for (const auto& s : settings.servers) servers.push_back(to_json(s));
  Json j = Json::object();
  j["servers"] = std::move(servers);
  // An unset selection is written as null, so the key is present either way.
  j["selectedServerId"] =
      settings.selected_server_id ? Json(settings.selected_server_id->to_string()) : Json(nullptr);
  Json vllm = Json::object();
  vllm["image"] = settings.vllm.image;
  vllm["extraArgs"] = settings.vllm.extra_args;
  vllm["portRangeStart"] = settings.vllm.port_range_start;
  vllm["portRangeEnd"] = settings.vllm.port_range_end;
  vllm["gpus"] = settings.vllm.gpus;
  j["vllm"] = std::move(vllm);
  Json mlx = Json::object();
  mlx["pythonPath"] = settings.mlx.python_path;
  mlx["port"] = settings.mlx.port;
  j["mlx"] = std::move(mlx);
  return j;
}

// Problems are reported in reading order: servers, selection, vllm, mlx. Whether the selected id
// belongs to a listed server is not checked here; repair_selection deals with that.
std::variant<Settings, std::string> settings_from_json(const Json& value) {
  try {
    if (!value.is_object()) fail("settings", "expected an object");
    Settings settings;
    const Json& servers = require(value, "servers", "settings");
    if (!servers.is_array()) fail("servers", "expected an array");
    for (size_t i = 0; i < servers.size(); ++i) {
      settings.servers.push_back(read_server(servers[i], "servers[" + std::to_string(i) + "]"));
    }
    // Missing and null both mean no selection. The groups below differ: missing keeps the
    // defaults, but null is refused as not being an object.
    if (auto* v = member(value, "selectedServerId"); v && !v->is_null()) {
      settings.selected_server_id = read_uuid(*v, "selectedServerId");
    }
    if (auto* v = member(value, "vllm")) settings.vllm = read_vllm(*v);
    if (auto* v = member(value, "mlx")) settings.mlx = read_mlx(*v);
    return settings;
  } catch (const ReadError& e) {
    return e.text;
  }
}

std::variant<Server, std::string> server_from_json(const Json& value) {
  try {
    return read_server(value, "server");
  } catch (const ReadError& e) {
    return e.text;
  }
}

std::variant<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of keys per open object; nlohmann would silently keep the last
  // of two equal keys, so duplicates are caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the innermost open object counts: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2}
        // records "a". The first duplicate found is the one kept for the message.
        if (!open_objects.empty() && duplicate.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would drop the parsed value from the result; the callback only watches.
    return true;
  };
  // Checked by hand because the parser itself skips a UTF-8 byte-order mark without complaint.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::string("a byte-order mark is not allowed");
  try {
    // The last two arguments turn exceptions on and leave comments a syntax error.
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (!duplicate.empty()) return "duplicate field `" + duplicate + "`";
    return value;
  } catch (const Json::exception& e) {
    // A duplicate met before the syntax error is reported in its place.
    if (!duplicate.empty()) return "duplicate field `" + duplicate + "`";
    return std::string(e.what());
  }
}

std::variant<Settings, std::string> parse_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  return settings_from_json(std::get<Json>(parsed));
}

std::string to_file_text(const Settings& settings) {
  // Non-ASCII text is written as it is. The replace handler puts U+FFFD for invalid UTF-8, where
  // the default handler would throw.
  return to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantorel
