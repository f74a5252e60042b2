/*
 * Turns the output of a traced curl request into body bytes, status codes and timings, and turns a
 * chat completion body into reply text, token count and error. parse_chat_transcript expects the
 * body's hex dump first, then trace lines, curl's messages and the exit marker. Its body holds
 * decoded bytes, the form parse_chat_stream reads. That function feeds events to read_chat_event
 * and falls back to a single JSON object when the body holds no event data.
 */
#include "endpoint/chat_stream.h"

#include <cmath>
#include <vector>

#include "endpoint/event_stream.h"
#include "util/json.h"
#include "util/text.h"

namespace vantorel {

namespace {

// One line of `od -An -tx1`: two-digit hex bytes separated by blanks.
bool append_hex_line(std::string_view line, std::string& out) {
  // Collected apart from `out`, so a refused line adds nothing. parse_chat_transcript takes the
  // first refusal as the end of the dump.
  std::string bytes;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) return false;
    int high = hex_value(line[i]);
    int low = hex_value(line[i + 1]);
    if (high < 0 || low < 0) return false;
    // A pair must stand alone. This refuses a trace line such as "12:00:01.5 ...", whose "12" is
    // followed by a colon.
    if (i + 2 < line.size() && line[i + 2] != ' ' && line[i + 2] != '\t') return false;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  out += bytes;
  return true;
}

// "HH:MM:SS.ffffff rest": seconds of the day and the rest of the line.
std::optional<double> trace_time(std::string_view line, std::string_view& rest) {
  // The length check comes first, as the tests after it read up to index 8.
  if (line.size() < 10 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) || line[2] != ':' ||
      !is_ascii_digit(line[3]) || !is_ascii_digit(line[4]) || line[5] != ':' || !is_ascii_digit(line[6]) ||
      !is_ascii_digit(line[7]) || line[8] != '.') {
    return std::nullopt;
  }
  size_t i = 9;
  // Sums the digits by place, whatever their number: "12:00:01.25 x" gives 0.2 + 0.05 and in the
  // end 43201.25 seconds.
  double fraction = 0;
  double scale = 0.1;
  while (i < line.size() && is_ascii_digit(line[i])) {
    fraction += (line[i] - '0') * scale;
    scale /= 10;
    ++i;
  }
  if (i == 9 || i >= line.size() || line[i] != ' ') return std::nullopt;
  rest = line.substr(i + 1);
  int hours = (line[0] - '0') * 10 + (line[1] - '0');
  int minutes = (line[3] - '0') * 10 + (line[4] - '0');
  int seconds = (line[6] - '0') * 10 + (line[7] - '0');
  if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;  // 60: a leap second
  return hours * 3600.0 + minutes * 60.0 + seconds + fraction;
}

// A dump row of the trace, "0040: text": the text, each byte one character.
std::optional<std::string_view> dump_row(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && hex_value(line[i]) >= 0) ++i;
  // At least four hex digits must precede the colon, so a clock time or a message with a short
  // prefix is not a row.
  if (i < 4 || i >= line.size() || line[i] != ':') return std::nullopt;
  std::string_view text = line.substr(i + 1);
  // Takes off just the separator; further blanks are body bytes and count in the offsets.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Where the first non-empty content string begins in the dumped body text:
// `"content"`, a colon, an opening quote and anything but the closing one.
std::optional<size_t> first_content_position(std::string_view text) {
  constexpr std::string_view key = "\"content\"";
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    // Passes over "content":"" and "content":null. For "content":"Hi" the result is 11, the offset
    // of the H.
    if (i + 1 >= text.size() || text[i] != '"' || text[i + 1] == '"') continue;
    return i + 1;
  }
  return std::nullopt;
}

std::optional<std::string> error_message_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // A message at the top level wins over the one in "error". Null means no readable text was
  // found, and callers choose their own fallback.
  auto message = value.find("message");
  if (message != value.end() && message->is_string()) return message->get<std::string>();
  auto error = value.find("error");
  if (error == value.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    auto inner = error->find("message");
    if (inner != error->end() && inner->is_string()) return inner->get<std::string>();
  }
  return std::nullopt;
}

void read_usage(const Json& object, ChatStream& stream) {
  auto usage = object.find("usage");
  if (usage == object.end() || !usage->is_object()) return;
  auto tokens = usage->find("completion_tokens");
  // A later usage object replaces an earlier count; a negative or fractional number leaves it as
  // it was.
  if (tokens != usage->end() && tokens->is_number_unsigned()) stream.completion_tokens = tokens->get<std::uint64_t>();
}

// The content of the first choice: its delta when streamed, its message
// when whole.
void read_choice(const Json& object, ChatStream& stream) {
  auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array() || choices->empty()) return;
  const Json& choice = choices->front();
  if (!choice.is_object()) return;
  for (const char* part : {"delta", "message"}) {
    auto holder = choice.find(part);
    if (holder == choice.end() || !holder->is_object()) continue;
    auto content = holder->find("content");
    if (content == holder->end() || !content->is_string()) continue;
    const auto& text = content->get_ref<const std::string&>();
    // Empty pieces are not counted, so content_chunks is the number of pieces that added text.
    if (text.empty()) continue;
    stream.reply += text;
    ++stream.content_chunks;
  }
}

}  // namespace

void read_chat_event(std::string_view data, ChatStream& stream) {
  // Set before the data is parsed: even an event that is not valid JSON shows that the body is a
  // stream.
  stream.events = true;
  if (trim(data) == "[DONE]") {
    stream.finished = true;
    return;
  }
  Json event = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded() || !event.is_object()) return;
  // The first error is kept. One without a readable message is stored as the whole event in
  // compact JSON.
  if (event.contains("error") && !stream.error) stream.error = error_message_of(event).value_or(to_compact_json(event));
  read_choice(event, stream);
  read_usage(event, stream);
}

ChatTranscript parse_chat_transcript(std::string_view output) {
  ChatTranscript transcript;
  const auto lines = split_lines(output);
  size_t i = 0;
  while (i < lines.size() && append_hex_line(lines[i], transcript.body)) ++i;

  enum class Block { kOther, kHeader, kData };
  Block block = Block::kOther;
  std::string data_text;                           // every received body byte, as dumped
  // A data block's offset is the length of the text before it, so offsets never decrease and a
  // position in the text can be traced back to the block that brought it.
  std::vector<std::pair<size_t, double>> arrivals;  // offset in data_text, time
  std::optional<double> first;
  double last = 0;
  std::string messages;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view rest;
    // Each trace line sets the block that the rows after it belong to, and all of them, not only
    // received data, move `last`.
    if (auto time = trace_time(line, rest)) {
      if (!first) first = *time;
      last = *time;
      block = rest.starts_with("<= Recv data") ? Block::kData
              : rest.starts_with("<= Recv header") ? Block::kHeader
                                                   : Block::kOther;
      if (block == Block::kData) arrivals.emplace_back(data_text.size(), *time);
      continue;
    }
    if (auto row = dump_row(line)) {
      if (block == Block::kData) data_text += *row;
      if (block == Block::kHeader && row->starts_with("HTTP/")) {
        auto words = split_white_space(*row);
        unsigned long long status = 0;
        // Each status line overwrites the one before, so after an interim 100 the final 200
        // remains.
        if (words.size() >= 2 && parse_unsigned(words[1], 999, status)) {
          transcript.http_status = static_cast<int>(status);
        }
      }
      continue;
    }
    if (line.starts_with(kCurlExitMarker)) {
      unsigned long long status = 0;
      if (parse_unsigned(trim(line.substr(kCurlExitMarker.size())), 255, status)) {
        transcript.curl_exit = static_cast<int>(status);
      }
      continue;
    }
    messages += line;
    messages += '\n';
  }
  transcript.curl_messages = std::string(trim(messages));

  if (!first) return transcript;
  // The trace's clock reads the time of day: a request across midnight
  // wraps once.
  auto since_start = [&](double time) {
    // From 23:59:59.5 to 00:00:00.5 the difference is -86399 s; adding a day gives 1 s, or 1000
    // ms.
    double seconds = std::fmod(time - *first, 86400.0);
    if (seconds < 0) seconds += 86400;
    return seconds * 1000;
  };
  transcript.end_ms = since_start(last);
  if (auto position = first_content_position(data_text)) {
    // The last block starting at or before the position brought its first character. With blocks
    // at 0, 100 and 250 and position 120, the time of the block at 100 stays.
    for (const auto& [offset, time] : arrivals) {
      if (offset > *position) break;
      transcript.first_content_ms = since_start(time);
    }
  }
  return transcript;
}

ChatStream parse_chat_stream(std::string_view body) {
  ChatStream stream;
  EventStreamReader reader;
  auto on_event = [&stream](std::string_view data) { read_chat_event(data, stream); };
  reader.feed(body, on_event);
  reader.finish(on_event);
  // Data seen without a complete event still means a stream, so such a body is not tried as one
  // JSON object.
  if (stream.events || reader.saw_data()) {
    stream.events = true;
    return stream;
  }

  // A server that ignores "stream" answers with one whole completion.
  Json whole = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (whole.is_discarded() || !whole.is_object()) return stream;
  if (whole.contains("error")) stream.error = error_message_of(whole).value_or(to_compact_json(whole));
  // A whole completion has no "[DONE]" line; the presence of choices stands in for it.
  if (whole.contains("choices")) stream.finished = true;
  read_choice(whole, stream);
  read_usage(whole, stream);
  return stream;
}

std::string server_error_text(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    if (auto message = error_message_of(parsed)) return *message;
  }
  // Used when the body is not JSON or holds no message. The named string keeps the converted text
  // alive while trim's view points into it.
  const std::string text = utf8_lossy(body);
  return std::string(trim(text));
}

}  // namespace vantorel
