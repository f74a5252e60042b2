// Reading one message that the page posts through the bridge.
//
// The injected bridge object posts {"kind": "invoke", "command", "args"} or
// {"kind": "openFile", "options"}; anything else a page could post directly
// is refused here with a text the page shows, before any command runs.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "commands/outcome.h"

namespace vantorel::shell {

/// A call of one native command, still to be matched by the dispatcher.
struct InvokeRequest {
  std::string command;
  Json args;
};

/// A request for the file-open dialog: always one file, never a folder.
struct OpenFileRequest {
  std::string title;
};

using BridgeRequest = std::variant<InvokeRequest, OpenFileRequest>;

/// Reads the JSON text of a posted message. Returns the request or the text
/// that rejects it.
std::variant<BridgeRequest, std::string> read_bridge_message(std::string_view json_text);

}  // namespace vantorel::shell
