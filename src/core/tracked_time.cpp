#include "core/tracked_time.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>

#include "core/api_client.h"
#include "core/clock.h"
#include "core/time_format.h"

namespace vantrel {
namespace {

// Today's sessions of one device; far below this.
constexpr size_t kTrackedTimeReplyMaxBytes = 8388608;

constexpr int64_t kSecsPerDay = 86400;
// Far beyond any calendar localtime_r can show; keeps the arithmetic below
// clear of overflow.
constexpr int64_t kSaneSecs = int64_t{1} << 50;

// The local wall-clock reading of instant `t`, as seconds counted from
// 1970-01-01 00:00 of the local calendar.
std::optional<int64_t> local_wall(int64_t t) {
  if (t < -kSaneSecs || t > kSaneSecs) return std::nullopt;
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  const int64_t days = days_from_civil(static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                       static_cast<unsigned>(tm.tm_mday));
  return days * kSecsPerDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The earliest instant whose local reading is `wall`, none when a clock
// change skips that reading. The offsets in force around it are gathered
// first, then each is tried.
std::optional<int64_t> earliest_instant_of(int64_t wall) {
  std::set<int64_t> offsets;
  for (int64_t h = -30; h <= 30; ++h) {
    const int64_t t = wall + h * 3600;
    if (auto w = local_wall(t)) offsets.insert(*w - t);
  }
  std::optional<int64_t> best;
  for (int64_t offset : offsets) {
    const int64_t t = wall - offset;
    auto w = local_wall(t);
    if (w && *w == wall && (!best || t < *best)) best = t;
  }
  return best;
}

}  // namespace

int64_t local_midnight_ms(int64_t epoch_secs) {
  const std::optional<int64_t> wall = local_wall(epoch_secs);
  if (!wall) return floor_div(std::clamp(epoch_secs, -kSaneSecs, kSaneSecs), kSecsPerDay) * kSecsPerDay * 1000;
  const int64_t midnight_wall = floor_div(*wall, kSecsPerDay) * kSecsPerDay;
  if (auto t = earliest_instant_of(midnight_wall)) return *t * 1000;
  if (auto t = earliest_instant_of(midnight_wall + 3600)) return *t * 1000;
  return midnight_wall * 1000;
}

std::string rfc3339_from_millis(int64_t epoch_ms) {
  const int64_t secs = floor_div(epoch_ms, 1000);
  const int64_t days = floor_div(secs, kSecsPerDay);
  const int64_t in_day = secs - days * kSecsPerDay;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  const auto hms = static_cast<unsigned>(in_day);  // 0 to 86399
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(y), m, d, hms / 3600,
                hms / 60 % 60, hms % 60);
  return buf;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<ojson> fetch_session_summary(const HttpClient* client, const std::string& server_url,
                                    const std::string& device_token, int64_t since_ms, int64_t day_ms,
                                    const std::vector<std::string>& have) {
  if (client == nullptr) return fail(kOffline);
  std::string path = "/api/desktop/session?since=" + rfc3339_from_millis(since_ms) + "&day=" + rfc3339_from_millis(day_ms);
  if (!have.empty()) {
    std::string joined;
    for (size_t i = 0; i < have.size(); ++i) {
      if (i > 0) joined += ',';
      joined += have[i];
    }
    path += "&have=" + form_encode(joined);
  }
  HttpRequest request = HttpRequest::get(service_url(server_url, path));
  request.max_response_bytes = kTrackedTimeReplyMaxBytes;
  Result<HttpResponse> reply = authorized_send(client, device_token, std::move(request));
  if (!reply) return fail(reply.error());
  ojson value = ojson::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(kServerError);
  return value;
}

Result<ojson> fetch_session_summary(const std::string& server_url, const std::string& device_token, int64_t since_ms,
                                    int64_t day_ms, const std::vector<std::string>& have) {
  return fetch_session_summary(api_client(), server_url, device_token, since_ms, day_ms, have);
}

std::optional<uint64_t> tracked_sec_of(const ojson& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("trackedSec");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!(v >= 0.0)) return std::nullopt;
    // 2^64 and above saturate.
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::trunc(v));
  }
  return std::nullopt;
}

bool store_tracked_sec(TodayCounters& today, const ojson& reply, int64_t midnight_ms, const Clock& clock) {
  const std::optional<uint64_t> seconds = tracked_sec_of(reply);
  if (!seconds) return false;
  // A reply that arrives after local midnight belongs to yesterday.
  const int64_t now_ns = clock.wall_ns();
  const int64_t now_secs = floor_div(now_ns, kNsPerSec);
  if (local_midnight_ms(now_secs) != midnight_ms) return false;
  today_rollover(today, now_secs);
  today.today_sec.store(*seconds);
  today.last_fetch_ms.store(floor_div(now_ns, 1'000'000));
  return true;
}

TrackedTimePoller::TrackedTimePoller(TrackedTimeShared shared, TrackedTimeOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

bool TrackedTimePoller::cycle() {
  if (shared_.auth_failed->load()) return false;
  const int64_t now_ns = options_.clock->wall_ns();
  const int64_t now_ms = floor_div(now_ns, 1'000'000);
  const int64_t last = shared_.today->last_fetch_ms.load();
  // Compared without overflow: a far-off `last` never wraps around.
  if (now_ms >= last ? static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(last) < uint64_t{kTrackedFetchSpacingMs}
                     : true)
    return false;
  std::string server_url, device_token;
  {
    auto config = shared_.config->lock();
    server_url = config->server_url;
    device_token = config->device_token;
  }
  const int64_t midnight = local_midnight_ms(floor_div(now_ns, kNsPerSec));
  const HttpClient* client = options_.client != nullptr ? options_.client : api_client();
  Result<ojson> reply = fetch_session_summary(client, server_url, device_token, midnight, midnight, {});
  if (!reply) return false;
  return store_tracked_sec(*shared_.today, *reply, midnight, *options_.clock);
}

void TrackedTimePoller::run() {
  while (shared_.running->load()) {
    cycle();
    if (!sleep_unless_stopped(options_.period, *shared_.running, options_.waker.get())) return;
  }
}

void poll_tracked_sec(TrackedTimeShared shared) { TrackedTimePoller(std::move(shared)).run(); }

}  // namespace vantrel
