/*
 * Splits incoming bytes into lines and lines into events. feed() joins a line's pieces in partial_
 * and passes it on to line(), which gathers data values until a blank line hands them to the
 * callback. finish() comes last and flushes what is still open.
 */
#include "endpoint/event_stream.h"

#include <algorithm>

namespace vantorel {

void EventStreamReader::feed(std::string_view bytes, const EventFn& on_event) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view piece = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    // One byte beyond the bound is enough to know a line is too long, so
    // an endless line costs no more memory than that.
    const std::size_t room = kMaxEventBytes + 1 - partial_.size();
    // partial_ never exceeds the bound by more than one byte, so the subtraction for room cannot
    // wrap.
    partial_.append(piece.substr(0, std::min(room, piece.size())));
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    std::string whole = std::move(partial_);
    partial_.clear();
    line(whole, on_event);
  }
}

void EventStreamReader::finish(const EventFn& on_event) {
  if (!partial_.empty()) {
    std::string whole = std::move(partial_);
    partial_.clear();
    line(whole, on_event);
  }
  line({}, on_event);
}

void EventStreamReader::line(std::string_view text, const EventFn& on_event) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    // pending_ decides, not data_, so an event whose value is empty is still delivered.
    if (pending_ && !oversized_) on_event(data_);
    if (pending_ && oversized_) dropped_ = true;
    data_.clear();
    pending_ = false;
    oversized_ = false;
    return;
  }
  if (!text.starts_with("data:")) return;
  std::string_view value = text.substr(5);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const bool first = !pending_;
  saw_data_ = true;
  pending_ = true;
  // Once oversized, an event stays so until its blank line; otherwise its later short lines would
  // pass as a whole event.
  if (oversized_ || text.size() > kMaxEventBytes || data_.size() + value.size() + 1 > kMaxEventBytes) {
    oversized_ = true;
    data_.clear();
    return;
  }
  if (!first) data_ += '\n';
  data_.append(value);
}

}  // namespace vantorel
