// Server-sent events as their bytes arrive: a model server streams a chat
// answer as "data: ..." lines, each event ended by a blank line, on a
// chunked response whose pieces may split a line anywhere. The reader keeps
// the unfinished line between pieces and hands over each event's data (its
// "data" lines joined by line feeds); other fields and comments carry
// nothing a model server sends and are skipped.
//
// Thread rules: one reader per stream, used by one task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel {

class EventStreamReader {
 public:
  using EventFn = std::function<void(std::string_view data)>;

  /// An event's data beyond this many bytes is dropped, with its event.
  static constexpr std::size_t kMaxEventBytes = 8u * 1024 * 1024;

  /// Reads the next bytes of the stream, calling `on_event` for each event
  /// they complete, in order.
  void feed(std::string_view bytes, const EventFn& on_event);
  /// The stream ended: an event that lacks its closing blank line counts.
  void finish(const EventFn& on_event);

  /// Whether any "data" line was seen.
  bool saw_data() const { return saw_data_; }
  /// Whether an event was dropped for its size.
  bool dropped() const { return dropped_; }

 private:
  void line(std::string_view text, const EventFn& on_event);

  std::string partial_;  // the line begun by the last piece
  std::string data_;
  bool pending_ = false;
  bool oversized_ = false;
  bool saw_data_ = false;
  bool dropped_ = false;
};

}  // namespace vantorel
