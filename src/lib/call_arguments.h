// Decoding of a call's arguments object, done before any command runs: each
// argument a command's row names must be present with the right JSON type,
// and a failure names the argument. Unknown keys are ignored.
#pragma once

#include <string>
#include <variant>

#include "commands/call.h"
#include "util/json.h"

namespace vantorel {

/// The arguments a command takes, as bits of its row's mask.
enum ArgumentKind : unsigned {
  kServerId = 1u << 0,  ///< text, resolved to `Call::server` by the dispatcher
  kModel = 1u << 1,     ///< text
  kName = 1u << 2,      ///< text
  kAction = 1u << 3,    ///< text
  kTail = 1u << 4,      ///< missing, null, or a whole number within 32 bits
  kSettings = 1u << 5,  ///< settings in their JSON form
  kSince = 1u << 6,     ///< missing, null or text
  kPrompt = 1u << 7,    ///< text
  kLaunchSettings = 1u << 8,  ///< `settings` as an object, checked by the handler
  kOverwrite = 1u << 9,       ///< missing, null or a boolean
  kImage = 1u << 10,          ///< missing, null or text
  kRepo = 1u << 11,           ///< text
  kRevision = 1u << 12,       ///< missing, null or text
  kFolder = 1u << 13,         ///< missing, null or text
  kLocalPort = 1u << 14,      ///< missing, null or a whole number from 1024 to 65535
  kPath = 1u << 15,           ///< text
  kServerRecord = 1u << 16,   ///< `server`: one server record in its JSON form
  kCallId = 1u << 17,         ///< any JSON value but null
};

/// The decoded call (its `server` still empty) and the raw server id.
struct DecodedCall {
  Call call;
  std::string server_id;
};

/// Decodes `args` for a command taking the arguments in `mask`, or returns
/// the error text. An arguments value that is not an object fails; null
/// counts as an empty object.
std::variant<DecodedCall, std::string> decode_arguments(unsigned mask, const Json& args);

}  // namespace vantorel
