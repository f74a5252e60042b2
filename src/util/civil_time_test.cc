/*
 * Checks both conversions against the same table, then trailing text and malformed input. The
 * table covers the epoch, the second before it, a leap day in 2000 and the day after February in
 * 2100, which has no leap day.
 */
#include "util/civil_time.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(CivilTime, EpochSecondsBothWays) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  for (const Case& c : {Case{"1970-01-01T00:00:00", 0}, Case{"2000-02-29T12:00:00", 951825600},
                        Case{"2026-12-17T09:07:13", 1797498433}, Case{"1969-12-31T23:59:59", -1},
                        Case{"2100-03-01T00:00:00", 4107542400}}) {
    EXPECT_EQ(epoch_seconds_of(c.text), c.seconds) << c.text;
    EXPECT_EQ(civil_time_of(c.seconds), c.text);
  }
  EXPECT_EQ(epoch_seconds_of("2026-12-17T09:07:13.5Z"), 1797498433);
  for (const char* bad : {"", "2026-12-17 09:07:13", "2026-13-01T00:00:00", "2026-12-17T24:00:00", "2026-12-1"}) {
    EXPECT_EQ(epoch_seconds_of(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vantorel
