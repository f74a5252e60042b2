// The JSON value type every layer uses (keys keep their insertion order, so
// replies list their keys as built) and its one compact serialisation.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantorel {

using Json = nlohmann::ordered_json;

/// Serialises a value compactly; invalid UTF-8 (which should never reach
/// here) is replaced rather than thrown on.
std::string to_compact_json(const Json& value);

}  // namespace vantorel
