#include "docker/log_follow.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/shared_facts.h"
#include "util/civil_time.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr char kCursorVersion[] = "v1";
constexpr char kCursorSeparator = ';';

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Docker prints "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"; Podman may print the
// fraction shorter or not at all, and a time in another zone with its
// offset ("+01:00"). The time is brought to UTC and the fraction to nine
// digits, so that timestamps compare as text in time order.
std::optional<std::string> normalise_timestamp(std::string_view ts) {
  auto seconds = epoch_seconds_of(ts);
  if (!seconds || ts.size() < 20) return std::nullopt;
  std::string_view rest = ts.substr(19);
  std::string_view fraction;
  if (rest.front() == '.') {
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    fraction = rest.substr(1, digits - 1);
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (rest == "Z") {
    // Docker's own form: kept as printed but for the fraction.
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && is_digits(rest.substr(1, 2)) &&
             is_digits(rest.substr(4, 2))) {
    const std::int64_t offset = ((rest[1] - '0') * 10 + (rest[2] - '0')) * 3600 + ((rest[4] - '0') * 10 + (rest[5] - '0')) * 60;
    *seconds += rest[0] == '+' ? -offset : offset;
  } else {
    return std::nullopt;
  }
  std::string out = rest == "Z" ? std::string(ts.substr(0, 19)) : civil_time_of(*seconds);
  out += '.';
  out += fraction;
  out.append(9 - fraction.size(), '0');
  out += 'Z';
  return out;
}

bool is_container_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Docker stores a long line in pieces of this many bytes and prints every
// piece with its own timestamp, all on one output line.
constexpr size_t kDockerPieceSize = 16 * 1024;

struct LogLine {
  std::string ts;  // normalised; inherited from the line before when Docker gave none
  std::string text;
};

// The timestamp opening `text` and the length of it with its space.
std::optional<std::pair<std::string, size_t>> leading_timestamp(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space > 40) return std::nullopt;
  auto ts = normalise_timestamp(text.substr(0, space));
  if (!ts) return std::nullopt;
  return std::make_pair(std::move(*ts), space + 1);
}

// Removes the timestamps Docker put between the pieces of a long line.
std::string join_pieces(std::string_view text) {
  std::string out;
  while (text.size() > kDockerPieceSize) {
    auto next = leading_timestamp(text.substr(kDockerPieceSize));
    if (!next) break;
    out.append(text.substr(0, kDockerPieceSize));
    text.remove_prefix(kDockerPieceSize + next->second);
  }
  out.append(text);
  return out;
}

// Podman keeps a long line as partial entries and prints each part with its
// own timestamp, all on one output line, wherever its reads happened to cut
// the line. A stamp inside the text is taken for a part's only when its time
// lies from the previous part's to a second later: a time that a program
// writes into its own line comes before the engine stamps that line.
std::string join_podman_parts(std::string_view text, std::string ts) {
  std::string out;
  size_t start = 0;
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // A part is never empty, so no stamp opens the text or follows another.
  for (size_t at = 1; at + 20 < text.size(); ++at) {
    if (!digit(at) || text[at + 4] != '-' || text[at + 7] != '-' || text[at + 10] != 'T') continue;
    auto next = leading_timestamp(text.substr(at));
    if (!next || next->first < ts) continue;
    auto before = epoch_seconds_of(ts);
    auto after = epoch_seconds_of(next->first);
    if (!before || !after || *after > *before + 1) continue;
    out.append(text.substr(start, at - start));
    start = at + next->second;
    ts = std::move(next->first);
    at = start;
  }
  out.append(text.substr(start));
  return out;
}

std::string failure(std::string_view text) { return "Failed to load logs. " + std::string(trim(text)); }

}  // namespace

std::string format_log_cursor(const LogCursor& cursor) {
  std::string out = kCursorVersion;
  out += kCursorSeparator;
  out += cursor.container_id;
  out += kCursorSeparator;
  out += cursor.since;
  out += kCursorSeparator;
  out += std::to_string(cursor.seen);
  return out;
}

std::optional<LogCursor> parse_log_cursor(std::string_view text) {
  const auto parts = split(text, kCursorSeparator);
  if (parts.size() != 4 || parts[0] != kCursorVersion) return std::nullopt;
  LogCursor cursor;
  if (!is_container_id(parts[1])) return std::nullopt;
  cursor.container_id = std::string(parts[1]);
  if (!parts[2].empty()) {
    auto ts = normalise_timestamp(parts[2]);
    if (!ts || *ts != parts[2]) return std::nullopt;
    cursor.since = std::move(*ts);
  }
  unsigned long long seen = 0;
  if (!is_digits(parts[3]) || !parse_unsigned(parts[3], std::numeric_limits<std::uint32_t>::max(), seen)) {
    return std::nullopt;
  }
  cursor.seen = seen;
  return cursor;
}

std::uint32_t follow_tail_count(std::optional<std::uint32_t> tail) {
  if (!tail) return kLogTailLines;
  return std::clamp<std::uint32_t>(*tail, 1, kMaxFollowLines);
}

std::variant<LogBatch, std::string> parse_follow_output(std::string_view output, int exit_status,
                                                        const std::optional<LogCursor>& cursor, bool podman) {
  auto joined = [podman](std::string_view text, const std::string& ts) {
    return podman ? join_podman_parts(text, ts) : join_pieces(text);
  };
  if (exit_status != 0) return failure(output);

  std::vector<std::string_view> rows = split(output, '\n');
  size_t row = 0;
  while (row < rows.size() && !rows[row].starts_with(kFollowContainerMark)) ++row;
  if (row == rows.size()) return failure(output);

  LogBatch batch;
  {
    const auto state = split(rows[row].substr(kFollowContainerMark.size()), ' ');
    if (state.size() != 2 || !is_container_id(state[0]) || (state[1] != "true" && state[1] != "false")) {
      return failure(output);
    }
    batch.cursor.container_id = std::string(state[0]);
    batch.running = state[1] == "true";
  }
  if (cursor && cursor->container_id != batch.cursor.container_id) return std::string(kOtherContainerCursor);
  ++row;

  // The end marker, when present, is the last line; its status is Docker's.
  size_t end = rows.size();
  while (end > row && rows[end - 1].empty()) --end;
  bool complete = false;
  if (end > row && rows[end - 1].starts_with(kFollowEndMark)) {
    complete = true;
    const std::string_view status = rows[end - 1].substr(kFollowEndMark.size());
    --end;
    if (end > row && rows[end - 1].empty()) --end;  // the marker's own line break
    if (status != "0") {
      std::string text;
      for (size_t i = row; i < end; ++i) text.append(rows[i]).push_back('\n');
      return failure(text);
    }
  }
  std::optional<std::string_view> cut_line;
  if (!complete && end > row && !output.ends_with('\n')) cut_line = rows[--end];  // cut by the byte cap

  std::vector<LogLine> lines;
  lines.reserve(end - row);
  std::string previous_ts = cursor ? cursor->since : std::string();
  // An engine whose "since" cannot be exact sends lines from before the
  // cursor's time too; they were handed out already.
  const std::string earliest = cursor ? cursor->since : std::string();
  for (size_t i = row; i < end; ++i) {
    const std::string_view raw = rows[i];
    if (auto ts = leading_timestamp(raw)) {
      previous_ts = std::move(ts->first);
      if (previous_ts < earliest) continue;
      lines.push_back({previous_ts, joined(raw.substr(ts->second), previous_ts)});
    } else if (!(previous_ts < earliest)) {
      lines.push_back({previous_ts, std::string(raw)});
    }
  }

  // A single line longer than the byte cap is handed over cut rather than
  // holding every later poll at the same place.
  bool returns_cut_line = false;
  if (cut_line && cursor && lines.size() <= cursor->seen) {
    if (auto ts = leading_timestamp(*cut_line)) {
      previous_ts = std::move(ts->first);
      lines.push_back({previous_ts, joined(cut_line->substr(ts->second), previous_ts)});
      returns_cut_line = true;
    }
  }
  const size_t skip = cursor ? static_cast<size_t>(std::min<std::uint64_t>(cursor->seen, lines.size())) : 0;
  const size_t limit = cursor ? kMaxFollowLines : lines.size();
  const size_t stop = std::min(lines.size(), skip + limit);
  if (stop == skip) {
    if (cursor) {
      batch.cursor = *cursor;
      // A complete log shorter than what was seen lost lines to rotation:
      // what is there now is all seen.
      if (complete) batch.cursor.seen = lines.size();
    }
    return batch;
  }

  size_t text_size = 0;
  for (size_t i = skip; i < stop; ++i) text_size += lines[i].text.size() + 1;
  batch.lines.reserve(text_size);
  for (size_t i = skip; i < stop; ++i) batch.lines.append(lines[i].text).push_back('\n');

  // Docker stamps each stream on its own, so a line written later can carry
  // an earlier time; starting from the earliest time among the unreturned
  // lines read here keeps them from being skipped.
  std::string since = lines[stop - 1].ts;
  for (size_t i = stop; i < lines.size(); ++i) since = std::min(since, lines[i].ts);
  std::uint64_t seen = 0;
  for (size_t i = 0; i < stop; ++i) seen += lines[i].ts >= since;
  batch.cursor.since = since;
  batch.cursor.seen = seen;
  // Reading that line again would fill the cap again: the next poll starts
  // one nanosecond after it.
  if (returns_cut_line && stop == lines.size()) {
    std::string& ts = batch.cursor.since;
    const size_t last_digit = ts.size() - 2;
    size_t i = last_digit;
    while (i > 20 && ts[i] == '9') ts[i--] = '0';
    if (ts[i] != '.' && ts[i] != '9') {
      ++ts[i];
      batch.cursor.seen = 0;
    } else {
      ts = since;  // the last nanosecond of a second: stay, rare enough
    }
  }
  return batch;
}

}  // namespace vantorel
