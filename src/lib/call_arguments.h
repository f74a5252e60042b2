// Decoding of a page call's arguments object, done by the bridge before any
// command runs: each command's required text arguments must be JSON strings,
// `tail` may be missing or null or a whole number within 32 bits, and
// `settings` must read as settings. A failure names the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/outcome.h"
#include "settings/settings.h"

namespace vantorel {

/// The decoded arguments of one call; only those its command takes are set.
struct CallArguments {
  std::string server_id;
  std::string model;
  std::string name;
  std::string action;
  std::optional<std::uint32_t> tail;
  std::optional<Settings> settings;
};

/// Decodes `args` for `command`, or returns the bridge's error text. An
/// unknown command and an arguments value that is not an object (null
/// counts as an empty object) fail too.
std::variant<CallArguments, std::string> decode_arguments(std::string_view command, const Json& args);

}  // namespace vantorel
