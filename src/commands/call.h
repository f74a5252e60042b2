// What a command handler receives: its arguments, already decoded and type
// checked, and the server the call names, already resolved. A handler only
// reads the fields its row in the command table asks for; the rest stay
// empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "util/json.h"

namespace vantorel {

/// The decoded arguments of one call.
struct Call {
  Server server;  ///< a private copy, for rows that take `serverId`, or the `server` record given
  std::string model;
  std::string name;
  std::string action;
  std::string prompt;
  std::optional<std::string> since;  ///< null or missing: nothing
  std::optional<std::uint32_t> tail;
  std::optional<Settings> settings;
  Json launch_settings;  ///< an object, checked by the handler
  bool overwrite = false;
  std::optional<std::string> image;  ///< null or missing: the default
  std::string repo;
  std::optional<std::string> revision;  ///< null or missing: nothing
  std::optional<std::string> folder;    ///< null or missing: nothing
  std::optional<std::uint16_t> local_port;  ///< null or missing: chosen by the command
  std::string path;
  Json call_id;                         ///< any JSON value but null
};

}  // namespace vantorel
