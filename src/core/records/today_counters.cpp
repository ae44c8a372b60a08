#include "core/records/today_counters.h"

#include "core/time_format.h"

namespace vantrel {
namespace {

// Day 1 is 1 January of year 1; local_day_number counts from 1970-01-01 as 0.
constexpr int64_t kDayOf1970 = 719163;

}  // namespace

void today_rollover(TodayCounters& today, int64_t epoch_secs) {
  const int64_t day = local_day_number(epoch_secs) + kDayOf1970;
  if (today.day.exchange(day) != day) {
    today.today_sec.store(0);
    today.ai_today_sec.store(0);
  }
}

}  // namespace vantrel
