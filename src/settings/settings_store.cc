#include "settings/settings_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

std::string os_error(const std::string& operation, const fs::path& path, int error) {
  return operation + " " + path.string() + ": " + std::strerror(error);
}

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

std::optional<std::string> check_server(const Server& server) {
  if (trim(server.name).empty()) return "Name cannot be empty.";
  if (server.is_local()) return std::nullopt;
  if (trim(server.hostname).empty()) return "Hostname cannot be empty.";
  if (server.port == 0) return "SSH port must be between 1 and 65535.";
  if (has_text_problem(server.hostname, true)) {
    return "Hostname contains characters that are not allowed.";
  }
  if (has_text_problem(server.username, true)) {
    return "Username contains characters that are not allowed.";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_settings(const fs::path& dir, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create directory " + dir.string() + ": " + ec.message();

  const std::string text = to_file_text(settings);
  const fs::path tmp = dir / "servers.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("cannot open", tmp, errno);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return os_error("cannot write", tmp, error);
    }
    written += static_cast<size_t>(n);
  }
  ::fsync(fd);  // a failed flush is not fatal: the rename still gives old-or-new
  if (::close(fd) != 0 && errno != EINTR) return os_error("cannot close", tmp, errno);

  const fs::path target = settings_file_path(dir);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error("cannot replace", target, errno);
  // Make the rename itself durable; best effort.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

Settings load_settings(const fs::path& dir) {
  if (auto text = read_whole_file(settings_file_path(dir))) {
    auto parsed = parse_settings(*text);
    if (auto* settings = std::get_if<Settings>(&parsed); settings && !settings->servers.empty()) {
      return std::move(*settings);
    }
  }
  Settings defaults = Settings::defaults();
  (void)write_settings(dir, defaults);
  return defaults;
}

std::optional<std::string> validate_settings(const Settings& settings) {
  for (const auto& server : settings.servers) {
    if (auto problem = check_server(server)) {
      return (server.name.empty() ? std::string("Server") : server.name) + ": " + *problem;
    }
  }
  const auto& vllm = settings.vllm;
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
  if (settings.servers.empty()) {
    settings.selected_server_id.reset();
  } else {
    settings.selected_server_id = settings.servers.front().id;
  }
}

}  // namespace vantorel
