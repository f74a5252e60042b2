/*
 * Keeps the current settings behind a mutex and moves them to and from their file. Loading falls
 * back to fresh defaults when the file gives no usable settings; writing creates the directory and
 * then hands the text to replace_file. The checks and the selection repair work on plain values
 * and take no lock, so a caller runs them on its own copy before replacing the stored one.
 */
#include "settings/settings_store.h"

#include <fstream>
#include <sstream>

#include "platform/file_replace.h"
#include "util/text.h"

namespace vantorel {

namespace fs = std::filesystem;

Settings SettingsStore::copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void SettingsStore::replace(Settings next) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(next);
}

fs::path settings_file_path(const fs::path& config_dir) { return config_dir / "servers.json"; }

namespace {

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file is not an error: it gives an empty text, which then fails as JSON.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Looks at code points, not bytes, so white space outside ASCII is found too. The start check
// skips leading white space before it looks for a hyphen.
bool has_text_problem(std::string_view value, bool check_start) {
  if (check_start) {
    std::string_view rest = trim_start(value);
    if (!rest.empty() && rest.front() == '-') return true;
  }
  size_t pos = 0;
  while (pos < value.size()) {
    char32_t cp = next_code_point(value, pos);
    if (cp == '@' || is_unicode_white_space(cp)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_server_address(const Server& server) {
  // A local server's address fields are not checked at all, so they may stay empty.
  if (server.is_local()) return std::nullopt;
  if (trim(server.hostname).empty()) return "Hostname cannot be empty.";
  if (server.port == 0) return "SSH port must be between 1 and 65535.";
  if (has_text_problem(server.hostname, true)) {
    return "Hostname contains characters that are not allowed.";
  }
  // An empty user name passes; only its characters are checked.
  if (has_text_problem(server.username, true)) {
    return "Username contains characters that are not allowed.";
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> check_server(const Server& server) {
  if (trim(server.name).empty()) return "Name cannot be empty.";
  return check_server_address(server);
}

}  // namespace

std::optional<std::string> write_settings(const fs::path& dir, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create directory " + dir.string() + ": " + ec.message();

  return replace_file(settings_file_path(dir), dir / "servers.json.tmp", to_file_text(settings));
}

Settings load_settings(const fs::path& dir) {
  if (auto text = read_whole_file(settings_file_path(dir))) {
    auto parsed = parse_settings(*text);
    // A file that parses but lists no server is treated like a broken one.
    if (auto* settings = std::get_if<Settings>(&parsed); settings && !settings->servers.empty()) {
      return std::move(*settings);
    }
  }
  // The defaults carry a random id, so writing them lets the next load find the same server.
  Settings defaults = Settings::defaults();
  (void)write_settings(dir, defaults);
  return defaults;
}

std::optional<std::string> validate_settings(const Settings& settings) {
  for (const auto& server : settings.servers) {
    if (auto problem = check_server(server)) {
      // An empty name gives "Server: Name cannot be empty."
      return (server.name.empty() ? std::string("Server") : server.name) + ": " + *problem;
    }
  }
  const auto& vllm = settings.vllm;
  // A single port such as 8000 to 8000 is valid; 8100 to 8000 is not.
  if (vllm.port_range_start < 1 || vllm.port_range_start > vllm.port_range_end) {
    return "Port range is invalid.";
  }
  return std::nullopt;
}

void repair_selection(Settings& settings) {
  if (settings.selected_server_id) {
    for (const auto& server : settings.servers) {
      if (server.id == *settings.selected_server_id) return;
    }
  }
  // Tested first because front() on an empty list is undefined.
  if (settings.servers.empty()) {
    settings.selected_server_id.reset();
  } else {
    settings.selected_server_id = settings.servers.front().id;
  }
}

}  // namespace vantorel
