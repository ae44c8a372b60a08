#include "core/tracked_time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <limits>
#include <thread>

#include "core/time_format.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::ScopedTz;
using testing::StandInService;
using testing::TempHome;

constexpr const char* kSession = "/api/desktop/session";

int64_t utc_secs(int64_t y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return days_from_civil(y, m, d) * 86400 + h * 3600 + min * 60;
}

TEST(Rfc3339FromMillis, WholeSecondsInUtc) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {utc_secs(2026, 3, 1, 23) * 1000 + 999, "2026-03-01T23:00:00Z"},
      {utc_secs(9999, 12, 31, 23, 59) * 1000, "9999-12-31T23:59:00Z"},
      {utc_secs(10000, 1, 1) * 1000, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "1970-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(rfc3339_from_millis(ms), text) << ms;
}

TEST(LocalMidnight, AcrossClockChanges) {
  struct Case {
    const char* zone;
    int64_t at;        // a UTC instant on the day
    int64_t expected;  // UTC seconds of the day's start
  };
  const Case cases[] = {
      // Ordinary days.
      {"UTC", utc_secs(2024, 5, 6, 13), utc_secs(2024, 5, 6)},
      {"Europe/Berlin", utc_secs(2024, 3, 31, 12), utc_secs(2024, 3, 30, 23)},  // change at 02:00
      {"Europe/Berlin", utc_secs(2024, 3, 30, 23, 30), utc_secs(2024, 3, 30, 23)},
      // São Paulo, 2018-11-04: clocks jumped from 00:00 to 01:00 (-03 -> -02); the day starts at 01:00.
      {"America/Sao_Paulo", utc_secs(2018, 11, 4, 15), utc_secs(2018, 11, 4, 3)},
      {"America/Sao_Paulo", utc_secs(2018, 11, 5, 15), utc_secs(2018, 11, 5, 2)},
      // Havana, 2020-11-01: 01:00 went back to 00:00, so midnight came twice; the earlier one counts.
      {"America/Havana", utc_secs(2020, 11, 1, 18), utc_secs(2020, 11, 1, 4)},
      {"America/Havana", utc_secs(2020, 11, 1, 4, 30), utc_secs(2020, 11, 1, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at));
    ScopedTz zone(c.zone);
    EXPECT_EQ(local_midnight_ms(c.at), c.expected * 1000);
  }
}

TEST(TrackedSec, ConversionRule) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"({"trackedSec":3600})", 3600},
      {R"({"trackedSec":3600.9})", 3600},
      {R"({"trackedSec":0})", 0},
      {R"({"trackedSec":-0.0})", 0},
      {R"({"trackedSec":1e30})", std::numeric_limits<uint64_t>::max()},
      {R"({"trackedSec":18446744073709551615})", std::numeric_limits<uint64_t>::max()},
      {R"({"trackedSec":-5})", std::nullopt},
      {R"({"trackedSec":-0.5})", std::nullopt},
      {R"({"trackedSec":"3600"})", std::nullopt},
      {R"({"trackedSec":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([3600])", std::nullopt},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(tracked_sec_of(ojson::parse(body)), expected) << body;
}

TEST(FetchSessionSummary, QueryAndOutcomes) {
  StandInService service;
  service.always("GET", kSession, Reply{200, R"({"trackedSec":12,"icons":[]})"});
  const int64_t since = utc_secs(2026, 3, 1, 23) * 1000 + 250;
  const int64_t day = utc_secs(2026, 3, 1) * 1000;

  auto reply = fetch_session_summary(service.url(), "tok", since, day, {"app:Safari", "app:Code"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["trackedSec"], 12);
  // The same address with a trailing "/" and without "have".
  ASSERT_TRUE(fetch_session_summary(service.url() + "//", "tok", since, day, {}));
  auto requests = service.requests_to(kSession);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            "/api/desktop/session?since=2026-03-01T23:00:00Z&day=2026-03-01T00:00:00Z&have=app%3ASafari%2Capp%3ACode");
  EXPECT_EQ(requests[1].target, "/api/desktop/session?since=2026-03-01T23:00:00Z&day=2026-03-01T00:00:00Z");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("x-vantrel-client"), "desktop/0.3.4");
  EXPECT_EQ(form_encode("a b*-._~/"), "a+b*-._%7E%2F");

  // Outcome codes pass through.
  EXPECT_EQ(fetch_session_summary(service.url(), "", since, day, {}).error(), "unpaired");
  EXPECT_EQ(fetch_session_summary("http://127.0.0.1:1", "tok", since, day, {}).error(), "offline");
  EXPECT_EQ(fetch_session_summary(nullptr, service.url(), "tok", since, day, {}).error(), "offline");
  service.then("GET", kSession, Reply{401, ""});
  EXPECT_EQ(fetch_session_summary(service.url(), "tok", since, day, {}).error(), "signed_out");
  service.then("GET", kSession, Reply{500, R"({"trackedSec":1})"});
  EXPECT_EQ(fetch_session_summary(service.url(), "tok", since, day, {}).error(), "server");
  service.then("GET", kSession, Reply{200, "{\"trackedSec\":"});
  EXPECT_EQ(fetch_session_summary(service.url(), "tok", since, day, {}).error(), "server");
  EXPECT_EQ(service.requests_to(kSession).size(), 5u);
}

class TrackedTimePollerTest : public ::testing::Test {
 protected:
  TrackedTimePollerTest() : zone_("Europe/Berlin"), clock_(utc_secs(2024, 5, 6, 10) * 1'000'000'000) {
    Config config = default_config();
    config.server_url = service_.url();
    config.device_token = "tok";
    shared_.config = std::make_shared<SharedConfig>(config);
    shared_.today = std::make_shared<TodayCounters>();
    shared_.running = std::make_shared<SharedFlag>(true);
    shared_.auth_failed = std::make_shared<SharedFlag>(false);
    options_.clock = &clock_;
  }

  ScopedTz zone_;
  TempHome home_;
  StandInService service_;
  ManualClock clock_;
  TrackedTimeShared shared_;
  TrackedTimeOptions options_;
};

TEST_F(TrackedTimePollerTest, StoresTheFigureAtMostEveryFiveMinutes) {
  service_.always("GET", kSession, Reply{200, R"({"trackedSec":4000.7})"});
  shared_.today->today_sec = 99;
  shared_.today->ai_today_sec = 55;
  TrackedTimePoller poller(shared_, options_);

  ASSERT_TRUE(poller.cycle());
  EXPECT_EQ(shared_.today->today_sec.load(), 4000u);
  EXPECT_EQ(shared_.today->last_fetch_ms.load(), clock_.wall_ms());
  TodayCounters expected_day;
  today_rollover(expected_day, clock_.wall_secs());
  EXPECT_EQ(shared_.today->day.load(), expected_day.day.load());
  EXPECT_EQ(shared_.today->ai_today_sec.load(), 0u);  // a new day began
  auto requests = service_.requests_to(kSession);
  ASSERT_EQ(requests.size(), 1u);
  // Local midnight in Berlin (+02:00 in May) for both.
  EXPECT_EQ(requests[0].target, "/api/desktop/session?since=2024-05-05T22:00:00Z&day=2024-05-05T22:00:00Z");

  // The session-detail command stored a figure 100 s ago: no request.
  clock_.advance_secs(200);
  shared_.today->last_fetch_ms = clock_.wall_ms() - 100'000;
  EXPECT_FALSE(poller.cycle());
  EXPECT_EQ(service_.requests_to(kSession).size(), 1u);
  clock_.advance_secs(200);
  EXPECT_TRUE(poller.cycle());
  EXPECT_EQ(service_.requests_to(kSession).size(), 2u);

  // Parked after a 401: nothing is asked.
  clock_.advance_secs(300);
  shared_.auth_failed->store(true);
  EXPECT_FALSE(poller.cycle());
  EXPECT_EQ(service_.requests_to(kSession).size(), 2u);
}

TEST_F(TrackedTimePollerTest, UnusableRepliesStoreNothing) {
  shared_.today->today_sec = 77;
  TrackedTimePoller poller(shared_, options_);
  const Reply replies[] = {
      Reply{200, R"({"trackedSec":-5})"}, Reply{200, R"({"trackedSec":"3600"})"}, Reply{200, R"({"icons":[]})"},
      Reply{200, "[]"},                   Reply{500, R"({"trackedSec":1})"},      Reply{401, ""},
  };
  for (const Reply& reply : replies) {
    SCOPED_TRACE(reply.body);
    service_.then("GET", kSession, reply);
    EXPECT_FALSE(poller.cycle());
    EXPECT_EQ(shared_.today->today_sec.load(), 77u);
    EXPECT_EQ(shared_.today->last_fetch_ms.load(), 0);
  }
  EXPECT_EQ(service_.requests_to(kSession).size(), std::size(replies));
  // Without a token nothing is sent.
  shared_.config->lock()->device_token.clear();
  EXPECT_FALSE(poller.cycle());
  EXPECT_EQ(service_.requests_to(kSession).size(), std::size(replies));
}

TEST_F(TrackedTimePollerTest, AReplyAfterLocalMidnightIsDiscarded) {
  // 23:59:30 local; the reply arrives after midnight.
  clock_.set_wall_secs(utc_secs(2024, 5, 6, 21, 59) + 30);
  shared_.today->today_sec = 10;
  service_.handle("GET", kSession, [this](const testing::RecordedRequest&) {
    clock_.advance_secs(60);
    return Reply{200, R"({"trackedSec":36000})"};
  });
  TrackedTimePoller poller(shared_, options_);
  EXPECT_FALSE(poller.cycle());
  EXPECT_EQ(shared_.today->today_sec.load(), 10u);
  EXPECT_EQ(shared_.today->last_fetch_ms.load(), 0);

  // The next pass asks for the new day and stores its figure, with the rollover.
  EXPECT_TRUE(poller.cycle());
  EXPECT_EQ(shared_.today->today_sec.load(), 36000u);
  EXPECT_EQ(service_.requests_to(kSession).back().query.at("day"), "2024-05-06T22:00:00Z");
}

TEST_F(TrackedTimePollerTest, RunPassesAtOnceAndStopsWhenWoken) {
  service_.always("GET", kSession, Reply{200, R"({"trackedSec":5})"});
  options_.period = std::chrono::hours(1);
  options_.waker = std::make_shared<Waker>();
  std::thread thread([this] { TrackedTimePoller(shared_, options_).run(); });
  ASSERT_TRUE(service_.wait_for_requests(1, kSession));
  shared_.running->store(false);
  options_.waker->wake();
  thread.join();
  EXPECT_EQ(shared_.today->today_sec.load(), 5u);
}

}  // namespace
}  // namespace vantrel
