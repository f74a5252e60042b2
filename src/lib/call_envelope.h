// The envelope of one call, as the window's bridge and the headless tool
// both receive it: a command name and its arguments object. Both check it
// here, so a call is accepted or refused the same way whichever way it came.
#pragma once

#include <string>
#include <variant>

#include "util/json.h"

namespace vantorel {

/// A call whose envelope is well formed; the arguments are not decoded yet.
struct CallEnvelope {
  std::string command;
  Json args;  ///< an object
};

/// Reads `command` (a non-empty text) and `args` (an object; a missing
/// `args` counts as an empty one) from `message`, which must be an object.
std::variant<CallEnvelope, std::string> read_call_envelope(const Json& message);

}  // namespace vantorel
