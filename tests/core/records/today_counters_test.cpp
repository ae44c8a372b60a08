// Today's counters restart at local midnight, in the process's time zone.
#include "core/records/today_counters.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace vantrel {

using testing::ScopedTz;

TEST(TodayRollover, ResetsAtLocalMidnightNotUtc) {
  ScopedTz tz("UTC-05:30");  // five and a half hours east of UTC
  TodayCounters today;
  // 2026-03-07T18:00:00Z is 23:30 local on 7 March.
  const int64_t before = 1772906400;
  today_rollover(today, before);
  const int64_t day = today.day.load();
  EXPECT_EQ(day, 739682);  // 7 March 2026 counted from 1 January of year 1 as day 1
  today.today_sec = 500;
  today.ai_today_sec = 40;

  today_rollover(today, before + 29 * 60 + 59);  // 23:59:59 local: same day
  EXPECT_EQ(today.today_sec.load(), 500u);
  EXPECT_EQ(today.ai_today_sec.load(), 40u);

  today_rollover(today, before + 30 * 60);  // 00:00 local, 18:30 UTC
  EXPECT_EQ(today.day.load(), day + 1);
  EXPECT_EQ(today.today_sec.load(), 0u);
  EXPECT_EQ(today.ai_today_sec.load(), 0u);
}

TEST(TodayRollover, FirstCallAfterStartAlwaysResets) {
  ScopedTz tz("UTC");
  TodayCounters today;
  today.today_sec = 7;
  today.ai_today_sec = 3;
  today.last_fetch_ms = 99;
  today_rollover(today, 0);
  EXPECT_EQ(today.day.load(), 719163);
  EXPECT_EQ(today.today_sec.load(), 0u);
  EXPECT_EQ(today.ai_today_sec.load(), 0u);
  EXPECT_EQ(today.last_fetch_ms.load(), 99);
}

}  // namespace vantrel
