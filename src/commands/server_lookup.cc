/*
 * Turns text from a caller into values that scripts can use. Ids are parsed and looked up in the
 * settings store, container names must pass an ASCII allow-list, and other text goes through
 * shell_quote. models_directory_form builds on shell_quote and leaves only a leading ~ outside the
 * quotes.
 */
#include "commands/server_lookup.h"

#include "util/text.h"

namespace vantorel {

std::variant<Server, std::string> lookup_server(const SettingsStore& store, std::string_view server_id) {
  auto id = Uuid::parse(server_id);
  if (!id) return std::string("Invalid server id.");
  auto found = store.with([&](const Settings& settings) -> std::optional<Server> {
    for (const auto& server : settings.servers) {
      // Returned by value, so the result does not point into the settings once the callback ends.
      if (server.id == *id) return server;
    }
    return std::nullopt;
  });
  if (!found) return std::string("Server not found. Add one in Settings.");
  return std::move(*found);
}

bool is_valid_container_name(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > 128 || !alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, \' added and a new one
    // opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> models_directory_form(std::string_view models_directory) {
  std::string_view dir = trim(models_directory);
  if (dir.empty()) return std::nullopt;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir == "~") return std::string("~");
  // The shell expands ~ only when it is unquoted, so just the rest is quoted.
  if (dir.substr(0, 2) == "~/") return "~/" + shell_quote(dir.substr(2));
  return shell_quote(dir);
}

}  // namespace vantorel
