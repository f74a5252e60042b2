// Readers of what the endpoint test's chat script prints on the server.
//
// The script pipes curl's response body through `od` (so the body comes
// back byte for byte, whatever it holds) and sends curl's own time-stamped
// trace to standard error, followed by curl's exit status. The runner puts
// standard error after standard output, so the output is: hex lines, then
// trace lines, curl's messages and the status line. Times come from the
// trace, that is from the server's clock, so the desktop's link to the
// server adds nothing to them.
//
// Thread rules: pure functions of their input, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// The status line the chat script writes after curl ends.
inline constexpr std::string_view kCurlExitMarker = "__VANTOREL_CURL_EXIT__";

/// The chat script's output taken apart. Times are milliseconds from the
/// first trace line (curl's start).
struct ChatTranscript {
  std::string body;                        ///< the response body, bytes as sent
  std::optional<int> http_status;          ///< of the last response head
  std::optional<int> curl_exit;            ///< curl's exit status
  std::string curl_messages;               ///< curl's own error lines, trimmed
  std::optional<double> first_content_ms;  ///< arrival of the first content text
  std::optional<double> end_ms;            ///< the last trace line
};

/// Takes the chat script's output apart. Never fails: missing pieces stay
/// empty.
ChatTranscript parse_chat_transcript(std::string_view output);

/// A streamed (or, from a server that ignored streaming, a whole) chat
/// completion.
struct ChatStream {
  std::string reply;                               ///< content texts joined
  std::uint64_t content_chunks = 0;                ///< chunks with non-empty content
  std::optional<std::uint64_t> completion_tokens;  ///< from a usage member
  std::optional<std::string> error;                ///< the first error event's message
  bool finished = false;                           ///< "[DONE]" arrived, or a whole reply
  bool events = false;                             ///< the body held server-sent events
};

/// Reads a response body of server-sent events ("data: {...}" lines, then
/// "data: [DONE]"), or one JSON completion.
ChatStream parse_chat_stream(std::string_view body);

/// Reads one server-sent event's data into `stream` (an answer read as it
/// arrives, see event_stream.h).
void read_chat_event(std::string_view data, ChatStream& stream);

/// The text of a server's error body: the `message` of its JSON error
/// (top-level, or inside `error`), else the body trimmed.
std::string server_error_text(std::string_view body);

}  // namespace vantorel
