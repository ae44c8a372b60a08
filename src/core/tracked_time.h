// The service's own count of the time tracked today: the session summary
// query, the poller thread that copies its "trackedSec" into today's
// counters, and the two time helpers the query needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/today_counters.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "core/threads.h"

namespace vantrel {


// Fetches are spaced at least this far apart (shared with the session-detail
// command through `last_fetch_ms`).
inline constexpr int64_t kTrackedFetchSpacingMs = 300000;
inline constexpr int64_t kTrackedPollSecs = 300;

// Epoch milliseconds of the start of the local calendar day holding
// `epoch_secs`: local 00:00 (the earlier one when it occurs twice); when a
// clock change skips it, 01:00; when that is skipped too, the date's
// midnight read as UTC.
int64_t local_midnight_ms(int64_t epoch_secs);

// "2026-03-01T23:00:00Z": UTC, whole seconds (floored), four-digit year.
// Outside the years 0000–9999 the text of the epoch itself.
std::string rfc3339_from_millis(int64_t epoch_ms);

// The "have" value: letters, digits and "*-._" stay, a space becomes "+",
// any other byte "%XX".
std::string form_encode(std::string_view text);

// GET /api/desktop/session?since=…&day=…[&have=…] with the device token.
// The reply's JSON value, or an outcome code ("unpaired", "offline",
// "signed_out", "server"; a 2xx body that is not JSON is "server").
Result<ojson> fetch_session_summary(const std::string& server_url, const std::string& device_token, int64_t since_ms,
                                    int64_t day_ms, const std::vector<std::string>& have);
// The same with the given client (none: "offline").
Result<ojson> fetch_session_summary(const HttpClient* client, const std::string& server_url,
                                    const std::string& device_token, int64_t since_ms, int64_t day_ms,
                                    const std::vector<std::string>& have);

// The reply's "trackedSec" as whole seconds: a non-negative integer as it
// is, another non-negative number truncated (capped at the largest u64);
// none for a negative number, another type, a missing member or a reply
// that is not an object.
std::optional<uint64_t> tracked_sec_of(const ojson& reply);

// Stores a summary fetched for the local day beginning at `midnight_ms`:
// only when the reply has a usable "trackedSec" and the clock still reads
// that local day, the day rollover runs, `today_sec` takes the figure and
// `last_fetch_ms` the time now. Returns whether it stored.
bool store_tracked_sec(TodayCounters& today, const ojson& reply, int64_t midnight_ms, const Clock& clock);

// The shared handles the poller thread receives.
struct TrackedTimeShared {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<TodayCounters> today;
  std::shared_ptr<SharedFlag> running;
  std::shared_ptr<SharedFlag> auth_failed;
};

struct TrackedTimeOptions {
  const Clock* clock = &system_clock();
  // The sleep between passes.
  std::chrono::nanoseconds period = std::chrono::seconds(kTrackedPollSecs);
  // The client of the query; none: the shared API client.
  const HttpClient* client = nullptr;
  // When given, a wake() with `running` cleared ends the sleep early.
  std::shared_ptr<Waker> waker;
};

class TrackedTimePoller {
 public:
  explicit TrackedTimePoller(TrackedTimeShared shared, TrackedTimeOptions options = {});

  // One pass at once, then sleep, while `running` is set.
  void run();
  // One pass; true when it stored a figure. Logs nothing.
  bool cycle();

 private:
  TrackedTimeShared shared_;
  TrackedTimeOptions options_;
};

// The tracked-time poller thread's body.
void poll_tracked_sec(TrackedTimeShared shared);

}  // namespace vantrel
