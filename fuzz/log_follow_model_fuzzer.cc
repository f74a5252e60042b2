// Whatever a log holds and however polls and writes interleave, the replies
// of a follower join to exactly the log's lines from the first reply on, in
// order, none repeated and none skipped, at most 10000 per reply.
//
// The model prints every poll from the whole log, so an input's cost grows
// with the log times the polls. Both are bounded, and a flood (more lines
// at once than one reply takes) is one operation in thirty-two rather than most
// of them: short inputs with a log a little over one full reply still reach
// every path of the follower (a flood past the reply cap, runs of one
// timestamp across polls), at about a hundred inputs a second under the
// sanitizers instead of four.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docker/log_follow.h"
#include "fuzz_check.h"
#include "support/docker_log_model.h"
#include "util/text.h"

namespace {

using namespace vantorel;

// Operations past this many bytes of input are not read.
constexpr std::size_t kMaxInput = 256;
// Appends past this many lines are dropped.
constexpr std::size_t kMaxLogLines = kMaxFollowLines + kMaxFollowLines / 5;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, std::min(size, kMaxInput));
  testing::ModelContainer container;
  unsigned second = 0, nano = 0;
  auto append = [&](std::size_t count) {
    for (std::size_t i = 0; i < count && container.log.size() < kMaxLogLines; ++i) {
      const std::uint8_t step = bytes.next();
      if (step & 1) nano += step >> 1;  // even steps repeat the timestamp
      std::string text;
      for (std::uint8_t length = bytes.next() % 6; length > 0; --length) {
        const char c = static_cast<char>(bytes.next());
        text += c == '\n' ? ' ' : c;
      }
      // The runner hands output over decoded.
      container.log.push_back({testing::model_timestamp(second + nano / 1000000000u, nano % 1000000000u),
                               utf8_lossy(text)});
    }
  };

  append(bytes.next() % 16);
  const std::uint32_t tail = follow_tail_count(bytes.next() % 20);
  auto first = parse_follow_output(testing::model_poll_output(container, std::nullopt, tail), 0, std::nullopt);
  FUZZ_CHECK(std::holds_alternative<LogBatch>(first));
  std::size_t from = container.log.size() > tail ? container.log.size() - tail : 0;
  // A window that starts inside a run of one timestamp cannot know how much
  // of that run came before it; such starts are not compared.
  const bool exact_start = from == 0 || container.log[from - 1].ts < container.log.back().ts;
  std::string seen = std::get<LogBatch>(first).lines;
  LogCursor cursor = std::get<LogBatch>(first).cursor;

  while (!bytes.empty()) {
    const std::uint8_t op = bytes.next();
    if (op % 3 != 0) {
      // A flood of up to 12800 lines, or a few.
      append((op & 0xf8) == 0xf8 ? ((op & 0x07) + 1) * 1600u : op % 8);
      continue;
    }
    auto next = parse_follow_output(testing::model_poll_output(container, cursor, tail), 0, cursor);
    FUZZ_CHECK(std::holds_alternative<LogBatch>(next));
    const auto& batch = std::get<LogBatch>(next);
    FUZZ_CHECK(std::count(batch.lines.begin(), batch.lines.end(), '\n') <= kMaxFollowLines);
    seen += batch.lines;
    cursor = batch.cursor;
  }
  // Drain what is left: a poll that brings nothing ends it, as nothing is
  // being written any more.
  for (int i = 0; i < 10; ++i) {
    auto next = parse_follow_output(testing::model_poll_output(container, cursor, tail), 0, cursor);
    if (std::get<LogBatch>(next).lines.empty()) break;
    seen += std::get<LogBatch>(next).lines;
    cursor = std::get<LogBatch>(next).cursor;
  }
  if (exact_start) {
    std::string expected;
    for (std::size_t i = from; i < container.log.size(); ++i) expected += container.log[i].text + "\n";
    FUZZ_CHECK(seen == expected);
  }
  return 0;
}
