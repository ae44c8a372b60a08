// Today's counters: plain atomics shared by the sampler, the probe thread,
// the tracked-time poller and the status readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantrel {

struct TodayCounters {
  std::atomic<uint64_t> today_sec{0};           // seconds tracked today
  std::atomic<uint64_t> ai_today_sec{0};        // today's AI seconds
  std::atomic<int64_t> day{0};                  // local day number (day 1 is 0001-01-01)
  std::atomic<int64_t> last_ai_working_at{0};   // epoch seconds of the last AI work, 0: never
  std::atomic<int64_t> last_fetch_ms{0};        // epoch ms of the last tracked-time fetch
};

// Stores the local day of `epoch_secs`; when it differs from the stored one,
// both counts restart at 0.
void today_rollover(TodayCounters& today, int64_t epoch_secs);

}  // namespace vantrel
