// Resolving the server a call names. The dispatcher does this once for
// every command that takes `serverId`, so each handler receives a private
// copy of the record and the two failure texts live here only.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "settings/settings_store.h"

namespace vantorel {

/// Resolves `server_id` to a private copy of the first server with that id,
/// or one of "Invalid server id." / "Server not found. Add one in Settings.".
std::variant<Server, std::string> lookup_server(const SettingsStore& store, std::string_view server_id);

}  // namespace vantorel
