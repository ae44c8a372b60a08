#include "core/time_format.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace vantrel {

TEST(Rfc3339, FractionUsesFewestOfZeroThreeSixOrNineDigits) {
  struct Case {
    uint32_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {250'000'000, "2023-11-14T22:13:20.250+00:00"},
      {1'000, "2023-11-14T22:13:20.000001+00:00"},
      {123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(1'700'000'000, c.nanos), c.want) << c.nanos;
}

TEST(Rfc3339, EpochAndNegativeTimes) {
  EXPECT_EQ(rfc3339_from_ns(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_from_ns(-1'000'000), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(rfc3339_utc(951'782'400, 0), "2000-02-29T00:00:00+00:00");
}

TEST(Rfc3339, ParsesWhatItWritesAndOffsets) {
  EXPECT_EQ(parse_rfc3339_ns("2023-11-14T22:13:20.250+00:00"), 1'700'000'000'250'000'000LL);
  EXPECT_EQ(parse_rfc3339_ns("2023-11-14T22:13:20Z"), 1'700'000'000'000'000'000LL);
  EXPECT_EQ(parse_rfc3339_ns("2023-11-15T00:13:20+02:00"), 1'700'000'000'000'000'000LL);
  EXPECT_FALSE(parse_rfc3339_ns("2023-11-14 nonsense"));
  EXPECT_FALSE(parse_rfc3339_ns("2023-11-14T22:13:20"));
}

TEST(LocalDay, FollowsTheProcessTimeZone) {
  {
    testing::ScopedTz tz("America/New_York");
    // 2023-11-15 03:00 UTC is still the 14th in New York.
    EXPECT_EQ(local_day_number(1'700'017'200), days_from_civil(2023, 11, 14));
  }
  {
    testing::ScopedTz tz("UTC");
    EXPECT_EQ(local_day_number(1'700'017'200), days_from_civil(2023, 11, 15));
  }
}

}  // namespace vantrel
