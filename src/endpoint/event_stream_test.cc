/*
 * Feeds the event reader one stream cut into pieces of various sizes, then an event over the size
 * bound, and compares the events that come out.
 */
#include "endpoint/event_stream.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

std::vector<std::string> read_in_pieces(std::string_view stream, size_t piece) {
  std::vector<std::string> events;
  EventStreamReader reader;
  auto on_event = [&](std::string_view data) { events.emplace_back(data); };
  // substr clips the last piece to the bytes left.
  for (size_t at = 0; at < stream.size(); at += piece) reader.feed(stream.substr(at, piece), on_event);
  reader.finish(on_event);
  return events;
}

TEST(EventStream, SameEventsWhereverThePiecesSplitTheBytes) {
  const std::string stream =
      ": comment\r\n"
      "data: {\"a\":1}\r\n\r\n"
      "event: x\n"
      "data:two\n"
      "data:  lines\n\n"
      "\n\n"
      "data: [DONE]";  // no closing blank line: the end of the stream closes it
  // Only one space after the colon is dropped, so the second line of the joined event keeps its
  // other one; extra blank lines yield no events.
  const std::vector<std::string> expected = {"{\"a\":1}", "two\n lines", "[DONE]"};
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u}) EXPECT_EQ(read_in_pieces(stream, piece), expected) << piece;
}

TEST(EventStream, OversizedEventIsDroppedAndTheNextOneStillRead) {
  // Both events arrive in one feed() call, so the reader must recover within it.
  std::string huge = "data: " + std::string(EventStreamReader::kMaxEventBytes + 10, 'x') + "\n\ndata: ok\n\n";
  EventStreamReader reader;
  std::vector<std::string> events;
  reader.feed(huge, [&](std::string_view data) { events.emplace_back(data); });
  EXPECT_EQ(events, std::vector<std::string>{"ok"});
  EXPECT_TRUE(reader.dropped());
}

}  // namespace
}  // namespace vantorel
