/*
 * Plays follow polls against a model container's log and checks what parse_follow_output makes of
 * each reply. A test renders a reply for a cursor, parses it, then polls again with the cursor the
 * batch returned; the lines of the polls put together must equal the log, with nothing lost or
 * doubled. Tests of one engine's format write the reply by hand instead: a mark line with
 * container id and running state, stamped rows, a blank line, and an end mark with the exit
 * status.
 */
#include "docker/log_follow.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "support/docker_log_model.h"

namespace vantorel {
namespace {

using testing::model_poll_output;
using testing::model_timestamp;
using testing::ModelContainer;

// The cursor goes in twice: the model uses it to choose what to print, the parser to tell which
// printed lines are new. A parse error is recorded without stopping the test and yields an empty
// batch, so a comparison after it fails as well.
LogBatch poll(const ModelContainer& container, const std::optional<LogCursor>& cursor, std::uint32_t tail = 200) {
  auto parsed = parse_follow_output(model_poll_output(container, cursor, tail), 0, cursor);
  if (auto* error = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *error;
  return std::get_if<LogBatch>(&parsed) ? std::get<LogBatch>(parsed) : LogBatch{};
}

// The text a reader should have after taking in every line from index `from`, counted from 0. For
// a log of 50 lines, joined(container, 30) holds the last 20.
std::string joined(const ModelContainer& container, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < container.log.size(); ++i) text += container.log[i].text + "\n";
  return text;
}

TEST(LogCursor, RoundTripsAndRefusesAnythingElse) {
  LogCursor cursor{std::string(64, 'f'), "2026-01-02T03:04:05.000000001Z", 3};
  EXPECT_EQ(parse_log_cursor(format_log_cursor(cursor)), cursor);
  // An empty time with a count of 0 stands for the start of the log, so it must survive the round
  // trip too.
  LogCursor start{"abc", "", 0};
  EXPECT_EQ(parse_log_cursor(format_log_cursor(start)), start);

  // Each entry breaks one part of "v1;container;time;count": a missing or extra field, another
  // version, an empty or punctuated id, a signed count, or a time that lacks its nine fraction
  // digits or has text after it. 4294967296 is 2^32, one more than 32 bits hold.
  for (const char* bad : {"", "v1", "v1;abc;;", "v2;abc;;0", "v1;;;0", "v1;a-b;;0", "v1;abc;;-1", "v1;abc;;+1",
                          "v1;abc;;4294967296", "v1;abc;2026-01-02T03:04:05Z;0", "v1;abc;2026-01-02 03:04:05.000000001Z;0",
                          "v1;abc;2026-01-02T03:04:05.000000001Z';rm -rf /;'0", "v1;abc;;0;", "v1;abc;x;0"}) {
    EXPECT_EQ(parse_log_cursor(bad), std::nullopt) << bad;
  }
}

TEST(FollowOutput, PollsJoinToTheWholeLogWithRepeatedTimestampsAndCappedReplies) {
  // The fixed seed gives the same log on each run, so a failure can be repeated.
  std::mt19937 random(7);
  ModelContainer container;
  unsigned second = 0, nano = 0;
  auto append = [&](size_t lines) {
    for (size_t i = 0; i < lines; ++i) {
      // Runs of equal timestamps, as a fast writer gets them.
      if (random() % 4 == 0) nano += 1 + random() % 3;
      // Seconds advance after 1000 nanoseconds here, not a billion, so that the 25000 lines cross
      // several second boundaries. Stamps still never go backwards.
      if (nano >= 1000) second += 1, nano = 0;
      // The number makes each line unique; a lost, doubled or swapped line therefore changes the
      // joined text.
      container.log.push_back({model_timestamp(second, nano), "line " + std::to_string(container.log.size() + 1)});
    }
  };
  append(50);
  // Without a cursor the tail decides: 20 of 50 lines, which are indexes 30 to 49.
  LogBatch first = poll(container, std::nullopt, 20);
  EXPECT_EQ(first.lines, joined(container, 30));
  std::string seen = first.lines;
  LogCursor cursor = first.cursor;

  // A backlog beyond one reply comes in replies of at most 10000 lines.
  append(25000);
  std::vector<size_t> reply_lines;
  // The backlog needs three polls: 10000, 10000 and 5000 lines. From the seventh poll on, every
  // third one first adds 0 to 39 lines, so small replies and empty ones are mixed in, and an empty
  // reply must hand back a cursor that still works.
  for (int i = 0; i < 60; ++i) {
    if (i > 5 && i % 3 == 0) append(random() % 40);
    LogBatch next = poll(container, cursor);
    reply_lines.push_back(std::count(next.lines.begin(), next.lines.end(), '\n'));
    seen += next.lines;
    cursor = next.cursor;
  }
  EXPECT_EQ(reply_lines[0], kMaxFollowLines);
  EXPECT_EQ(reply_lines[1], kMaxFollowLines);
  // Starts at 30 because the first poll's tail left the earlier lines out, and a cursor never goes
  // back for them.
  EXPECT_EQ(seen, joined(container, 30));
  EXPECT_EQ(poll(container, cursor).lines, "");
}

TEST(FollowOutput, AllLinesOnOneTimestampStillContinue) {
  ModelContainer container;
  for (int i = 1; i <= 12000; ++i) container.log.push_back({model_timestamp(1, 1), std::to_string(i)});
  // A cursor with an empty time reads from the log's first line, where no cursor at all would give
  // only the tail.
  LogBatch start = poll(container, LogCursor{container.id, "", 0});
  // With one stamp on all lines the time cannot tell where to go on; the count of lines already
  // seen at that time has to.
  EXPECT_EQ(start.cursor.seen, kMaxFollowLines);
  LogBatch rest = poll(container, start.cursor);
  EXPECT_EQ(start.lines + rest.lines, joined(container));
  // The count adds up over polls while the time stays the same: 10000 from the first reply and
  // 2000 from the second.
  EXPECT_EQ(rest.cursor.seen, 12000u);
}

TEST(FollowOutput, ALaterLineStampedEarlierIsNotSkipped) {
  // Docker stamps stdout and stderr separately: the line written after the
  // reply's last one can carry an earlier time.
  ModelContainer container;
  for (unsigned i = 1; i <= kMaxFollowLines + 1; ++i) container.log.push_back({model_timestamp(1, i), std::to_string(i)});
  // The last line falls outside the first reply and is stamped 5 ns, while that reply ends at a
  // line stamped kMaxFollowLines ns. Comparing times alone would take it for an old line.
  container.log.back().ts = model_timestamp(1, 5);
  LogBatch first = poll(container, LogCursor{container.id, "", 0});
  LogBatch second = poll(container, first.cursor);
  EXPECT_EQ(first.lines + second.lines, joined(container));
}

// Podman's "since" is taken to the second and its timestamps may come to
// the second, or with a zone offset: lines before the cursor come again and
// are dropped, so the polls still join to the whole log exactly once.
TEST(FollowOutput, PodmanSecondPrecisionAndOffsetsJoinExactly) {
  auto output = [](const std::vector<std::string>& rows) {
    std::string text = std::string(kFollowContainerMark) + "abc true\n";
    for (const auto& row : rows) text += row + "\n";
    return text + "\n" + std::string(kFollowEndMark) + "0\n";
  };
  auto poll_rows = [&](const std::vector<std::string>& rows, const std::optional<LogCursor>& cursor) {
    auto parsed = parse_follow_output(output(rows), 0, cursor);
    // The streamed std::get runs only when the expectation fails, so it does not throw on a good
    // batch.
    EXPECT_TRUE(std::holds_alternative<LogBatch>(parsed)) << std::get<std::string>(parsed);
    return std::get<LogBatch>(parsed);
  };
  LogBatch first = poll_rows({"2026-12-17T09:07:12Z a", "2026-12-17T10:07:13+01:00 b", "2026-12-17T09:07:13Z c"},
                             std::nullopt);
  EXPECT_EQ(first.lines, "a\nb\nc\n");
  EXPECT_EQ(first.cursor.since, "2026-12-17T09:07:13.000000000Z");
  // "b" at 10:07:13+01:00 is the same instant as "c" at 09:07:13Z, so two lines share the cursor's
  // time, which is kept in UTC with nine fraction digits.
  EXPECT_EQ(first.cursor.seen, 2u);
  // Asked from a second earlier: "a" comes again, "b" and "c" are the two
  // already seen of the cursor's second.
  LogBatch second = poll_rows({"2026-12-17T09:07:12Z a", "2026-12-17T09:07:13Z b", "2026-12-17T09:07:13Z c",
                               "2026-12-17T09:07:13.5Z d", "2026-12-17T08:07:14.25-01:00 e"},
                              first.cursor);
  // "d" lies in the cursor's second but half a second after its time, so it is new.
  EXPECT_EQ(second.lines, "d\ne\n");
  // 08:07:14.25-01:00 is 09:07:14.25 in UTC, filled up to nine digits.
  EXPECT_EQ(second.cursor.since, "2026-12-17T09:07:14.250000000Z");
}

TEST(FollowOutput, EmptyLogGivesEmptyLinesAndAStartingCursor) {
  ModelContainer container;
  container.running = false;
  LogBatch empty = poll(container, std::nullopt);
  EXPECT_EQ(empty.lines, "");
  EXPECT_FALSE(empty.running);
  // Even an empty log names its container, so the next poll starts at the first line instead of
  // taking a tail again.
  EXPECT_EQ(empty.cursor, (LogCursor{container.id, "", 0}));
  container.log.push_back({model_timestamp(1, 1), "first"});
  EXPECT_EQ(poll(container, empty.cursor).lines, "first\n");
}

TEST(FollowOutput, KeepsTextAfterTheTimestampExactly) {
  ModelContainer container;
  // Only the first stamp and the single blank after it are the engine's. An empty text, further
  // blanks, a carriage return and a second stamp belong to the program's line.
  container.log = {{model_timestamp(1, 1), ""},
                   {model_timestamp(1, 2), "  two  spaces <b>&amp;</b>\r"},
                   {model_timestamp(1, 3), model_timestamp(9, 9) + " looks stamped"},
                   {model_timestamp(1, 4), "\xEF\xBF\xBD replaced"}};
  EXPECT_EQ(poll(container, std::nullopt).lines, joined(container));
}

TEST(FollowOutput, JoinsTheStampedPiecesOfALongLine) {
  const std::string piece(16 * 1024, 'x');
  // Docker splits a long line into 16 KiB pieces, and here each later stamp follows the piece
  // before it with no line feed between. The first line feed comes after "tail".
  const std::string output = std::string(kFollowContainerMark) + "abc true\n" + model_timestamp(1, 1) + " " + piece +
                             model_timestamp(1, 2) + " " + piece + model_timestamp(1, 3) + " tail\n" +
                             model_timestamp(1, 4) + " next\n\n" + std::string(kFollowEndMark) + "0\n";
  auto parsed = parse_follow_output(output, 0, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<LogBatch>(parsed));
  EXPECT_EQ(std::get<LogBatch>(parsed).lines, piece + piece + "tail\nnext\n");
}

TEST(FollowOutput, ALineCutByTheByteCapComesWholeNextTime) {
  ModelContainer container;
  const std::string long_text(6 * 1024 * 1024, 'y');
  for (int i = 1; i <= 3; ++i) container.log.push_back({model_timestamp(1, i), std::to_string(i) + long_text});
  LogBatch first = poll(container, LogCursor{container.id, "", 0});
  // A line is one digit, the long text and a line feed, hence size + 2. Two lines come whole; the
  // third is held back rather than handed out in part.
  EXPECT_EQ(first.lines, joined(container, 0).substr(0, 2 * (long_text.size() + 2)));
  LogBatch second = poll(container, first.cursor);
  EXPECT_EQ(first.lines + second.lines, joined(container));

  // A line longer than the cap comes cut, and the next poll goes on.
  container.log.push_back({model_timestamp(1, 9), std::string(kMaxFollowBytes, 'z')});
  container.log.push_back({model_timestamp(1, 10), "after"});
  LogBatch giant = poll(container, second.cursor);
  EXPECT_TRUE(giant.lines.starts_with("zzz"));
  // The cut-off rest of the giant line is not delivered later; the cursor already stands behind
  // it.
  EXPECT_EQ(poll(container, giant.cursor).lines, "after\n");
}

TEST(FollowOutput, Failures) {
  const LogCursor other{std::string(64, 'b'), model_timestamp(1, 1), 1};
  ModelContainer container;
  EXPECT_EQ(std::get<std::string>(parse_follow_output(model_poll_output(container, other, 200), 0, other)),
            "This log position belongs to another container.");

  struct Case {
    std::string output;
    int status;
    std::string error;
  };
  const std::string mark(kFollowContainerMark);
  const std::string end(kFollowEndMark);
  // The error may come from a nonzero or -1 status, from the status after the end mark while the
  // outer status is 0, or from a reply whose state line is absent or unreadable. The text shown
  // leaves out well-formed marks.
  for (const auto& c : std::vector<Case>{
           {"Error response from daemon: No such container: web\n", 1,
            "Failed to load logs. Error response from daemon: No such container: web"},
           {"Local command timed out", -1, "Failed to load logs. Local command timed out"},
           {mark + "abc true\nError: No such container: web\n\n" + end + "1\n", 0,
            "Failed to load logs. Error: No such container: web"},
           {"sh: 1: docker: not found\n", 127, "Failed to load logs. sh: 1: docker: not found"},
           {"no state line\n", 0, "Failed to load logs. no state line"},
           {mark + "abc maybe\n", 0, "Failed to load logs. " + mark + "abc maybe"},
       }) {
    auto parsed = parse_follow_output(c.output, c.status, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.output;
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

// Podman prints the parts of a long line each with its own stamp, wherever
// its reads cut the line, in its own zone and with short fractions. Only a
// stamp from the part before's time to a second later is a part's: times a
// program wrote into its own line stay.
TEST(FollowOutput, JoinsPodmansStampedPartsAnywhereAndKeepsWrittenTimes) {
  struct Case {
    std::string stamped, written;
  };
  // Worked times: 15:50:36+01:00 is 0.7 s after 15:50:35.3+01:00, so it starts a part. 14:50:37Z
  // is about 1.6 s after its line's stamp and stays. A stamp right at the start of the text stays
  // although its time is equal, and so does one with no blank after its Z.
  const Case cases[] = {
      {"2026-12-17T14:50:35.385825425Z 1860", "1860"},
      {"2026-12-17T14:50:35.385825425Z ab" + std::string("2026-12-17T14:50:35.385825425Z cd2026-12-17T14:50:35.4Z ef"),
       "abcdef"},
      {"2026-12-17T15:50:35.3+01:00 ab2026-12-17T15:50:36+01:00 cd", "abcd"},
      // Written by the program: earlier than the line, far later, not a stamp.
      {"2026-12-17T14:50:35.385825425Z time=2026-12-17T14:50:35.385Z x",
       "time=2026-12-17T14:50:35.385Z x"},
      {"2026-12-17T14:50:35.385825425Z a 2026-12-17T14:50:37Z b", "a 2026-12-17T14:50:37Z b"},
      {"2026-12-17T14:50:35Z 2026-12-17T14:50:35Z at the start", "2026-12-17T14:50:35Z at the start"},
      {"2026-12-17T14:50:35Z ab2026-12-17T14:50:35.5Zcd", "ab2026-12-17T14:50:35.5Zcd"},
  };
  for (const auto& c : cases) {
    const std::string output = std::string(kFollowContainerMark) + "abc true\n" + c.stamped + "\n\n" +
                               std::string(kFollowEndMark) + "0\n";
    // The last argument turns on Podman's joining rule, which the other tests leave at its
    // default.
    auto podman = parse_follow_output(output, 0, std::nullopt, true);
    ASSERT_TRUE(std::holds_alternative<LogBatch>(podman)) << c.stamped;
    EXPECT_EQ(std::get<LogBatch>(podman).lines, c.written + "\n") << c.stamped;
  }
}

}  // namespace
}  // namespace vantorel
