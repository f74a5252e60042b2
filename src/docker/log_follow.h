// Following a container's log across polls.
//
// Docker's `logs --since T` is inclusive and its timestamps can repeat, so a
// position in a log is more than a time: a cursor holds the container's id,
// a timestamp T and how many lines with a timestamp of T or later were
// already handed out. The next poll asks for everything since T and skips
// that many lines; Docker returns lines in the order it wrote them, so the
// skipped ones are exactly the lines already seen.
//
// Every poll is one script: it inspects the container (id and whether it
// runs), stops when the cursor names another container, then prints the log
// with timestamps, capped in lines and bytes, and an end marker with
// Docker's exit status. Without the marker the output was cut by a cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantorel {

/// Where a follower stands in one container's log.
struct LogCursor {
  std::string container_id;
  /// Docker's timestamp of the position; empty means the log's start.
  std::string since;
  /// Lines stamped `since` or later that were already handed out.
  std::uint64_t seen = 0;

  bool operator==(const LogCursor&) const = default;
};

/// Most log lines one reply carries; the next poll goes on from there.
inline constexpr std::uint32_t kMaxFollowLines = 10000;
/// Most bytes of log one poll reads, so a flood cannot stall a reply.
inline constexpr std::uint64_t kMaxFollowBytes = 16u * 1024 * 1024;

inline constexpr const char* kOtherContainerCursor = "This log position belongs to another container.";
inline constexpr const char* kInvalidCursor = "This log position is not valid.";

/// The cursor as the page keeps it (opaque text).
std::string format_log_cursor(const LogCursor& cursor);
/// Reads a cursor written by format_log_cursor; null for anything else.
std::optional<LogCursor> parse_log_cursor(std::string_view text);

/// kLogTailLines (200) when absent, otherwise clamped to 1..kMaxFollowLines.
std::uint32_t follow_tail_count(std::optional<std::uint32_t> tail);

/// Line openings by which the poll script marks the container's state
/// ("<mark><id> true|false") and the end of Docker's output ("<mark><status>").
/// Docker's own lines always open with a timestamp, so they never match.
inline constexpr std::string_view kFollowContainerMark = "__VANTOREL_CONTAINER__ ";
inline constexpr std::string_view kFollowEndMark = "__VANTOREL_LOGS_END__ ";

/// What one poll hands to the page.
struct LogBatch {
  /// Log text without timestamps, one line feed after each line.
  std::string lines;
  LogCursor cursor;
  bool running = false;
};

/// Reads one poll's output (exit status as the runner gave it), of Podman's
/// form when `podman`. Errors are the sentences the page shows.
std::variant<LogBatch, std::string> parse_follow_output(std::string_view output, int exit_status,
                                                        const std::optional<LogCursor>& cursor, bool podman = false);

}  // namespace vantorel
