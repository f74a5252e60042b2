// Reading one message that the page posts through the bridge.
//
// The injected bridge object posts {"kind": "invoke", "command", "args"} or
// {"kind": "openFile", "options"} or {"kind": "saveFile", "options"} or
// {"kind": "notify", "options"}, or, for a streaming call,
// {"kind": "stream", "command", "args", "callId"} and then
// {"kind": "events", "callId"} for each further batch of its events;
// anything else a page could post directly
// is refused here with a text the page shows, before any command runs.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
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

/// A call whose events the page reads in batches; the page names it.
/// The reply to this request is the first batch (see EventsRequest).
struct StreamRequest {
  std::string command;
  Json args;
  std::string call_id;
};

/// The next batch of a stream's events: answered once there is at least
/// one event or the final reply, as {"events": [...], "done": false} or
/// {"events": [...], "done": true, "ok": VALUE} / {..., "error": TEXT}.
struct EventsRequest {
  std::string call_id;
};

/// A request for the file-open dialog: always one file, never a folder.
struct OpenFileRequest {
  std::string title;
};

/// A request to save a text through the save dialog.
struct SaveFileRequest {
  std::string title;
  std::string suggested_name;
  std::string text;
};

/// A desktop notification: its sentence, and the view a click opens.
struct NotifyRequest {
  std::string text;
  std::string view;
};

/// The longest notification sentence the page may send.
inline constexpr std::size_t kMaxNotificationText = 1000;

/// The largest text the page may save.
inline constexpr std::size_t kMaxSavedText = 64u * 1024 * 1024;

using BridgeRequest =
    std::variant<InvokeRequest, OpenFileRequest, SaveFileRequest, NotifyRequest, StreamRequest, EventsRequest>;

/// Reads the JSON text of a posted message. Returns the request or the text
/// that rejects it.
std::variant<BridgeRequest, std::string> read_bridge_message(std::string_view json_text);

}  // namespace vantorel::shell
