/*
 * Parses the id text first, then scans the servers in list order under the store's lock and copies
 * out the first match.
 */
#include "settings/server_lookup.h"

#include <optional>

namespace vantorel {

std::variant<Server, std::string> lookup_server(const SettingsStore& store, std::string_view server_id) {
  auto id = Uuid::parse(server_id);
  if (!id) return std::string("Invalid server id.");
  auto found = store.with([&](const Settings& settings) -> std::optional<Server> {
    for (const auto& server : settings.servers) {
      if (server.id == *id) return server;
    }
    return std::nullopt;
  });
  if (!found) return std::string("Server not found. Add one in Settings.");
  // Moves out of the local copy; the store keeps its record.
  return std::move(*found);
}

}  // namespace vantorel
