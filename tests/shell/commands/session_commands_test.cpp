// The session pages' service commands against the stand-in service: the
// requests they send, what they keep of the replies and how each failure
// reaches the page.
#include "shell/commands/session_commands.h"

#include <gtest/gtest.h>

#include "core/api_client.h"
#include "core/clock.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedTz;
using testing::StandInService;

constexpr const char* kSessionPath = "/api/desktop/session";
constexpr const char* kOverridesPath = "/api/desktop/overrides";
constexpr const char* kPromptPath = "/api/extension/project-prompt";

// 2026-03-02T10:30:00Z; in Berlin (UTC+1 in March) that day began at
// 2026-03-01T23:00:00Z.
constexpr int64_t kNowSecs = 1772447400;
constexpr int64_t kBerlinMidnightMs = 1772406000000;
constexpr const char* kDayText = "2026-03-01T23:00:00Z";

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() : tz_("Europe/Berlin"), clock_(kNowSecs * kNsPerSec) {
    Config config = default_config();
    // Trailing slashes are dropped before every request path.
    config.server_url = service_.url() + "//";
    config.device_token = "tok-123";
    state_.config = std::make_shared<SharedConfig>(config);
    state_.activity = std::make_shared<SharedActivity>();
    state_.today = std::make_shared<TodayCounters>();
    state_.project_prompt = std::make_shared<SharedProjectPrompt>();
    env_.clock = &clock_;
  }

  void set_token(const std::string& token) { state_.config->lock()->device_token = token; }
  std::optional<ProjectPrompt> prompt() { return *state_.project_prompt->lock(); }

  RecordedRequest only_request(const std::string& path) {
    auto requests = service_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  ScopedTz tz_;
  ManualClock clock_;
  StandInService service_;
  AppState state_;
  ServiceCallEnv env_;
};

TEST_F(SessionCommandsTest, SummaryRequestPicksItsStartAndCarriesTokenClientAndIcons) {
  struct Case {
    const char* name;
    std::optional<int64_t> since_ms;
    std::optional<int64_t> streak_start;  // epoch seconds
    std::vector<std::string> have;
    std::string target;  // path and query as sent
  };
  const std::string day = std::string("&day=") + kDayText;
  const std::vector<Case> cases = {
      {"the page's start", 1772406000000, 1772440000, {"app:Safari", "app:Code"},
       std::string("/api/desktop/session?since=2026-03-01T23:00:00Z") + day + "&have=app%3ASafari%2Capp%3ACode"},
      {"the running streak", std::nullopt, 1772440000, {},
       std::string("/api/desktop/session?since=2026-03-02T08:26:40Z") + day},
      {"the last hour", std::nullopt, std::nullopt, {"a b"},
       std::string("/api/desktop/session?since=2026-03-02T09:30:00Z") + day + "&have=a+b"},
  };
  service_.always("GET", kSessionPath, Reply{200, R"({"trackedSec":1,"items":[{"k":"v"}],"b":null})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    state_.activity->lock()->streak_start = c.streak_start;
    Result<ojson> reply = session_detail(state_, c.since_ms, c.have, env_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(dump_json(*reply), R"({"trackedSec":1,"items":[{"k":"v"}],"b":null})")
        << "the reply goes back as it came";
    const RecordedRequest request = only_request(kSessionPath);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(request.header("x-vantrel-client"), client_id_value());
  }
}

TEST_F(SessionCommandsTest, TodaysSummaryStoresItsTrackedSecondsAndNothingElseDoes) {
  constexpr int64_t kNowMs = kNowSecs * 1000;
  struct Case {
    const char* name;
    std::optional<int64_t> since_ms;
    std::string body;
    std::optional<uint64_t> stored;  // none: today's counters stay as they were
  };
  const std::vector<Case> cases = {
      {"whole seconds", kBerlinMidnightMs, R"({"trackedSec":5400})", 5400},
      {"a fraction is cut", kBerlinMidnightMs, R"({"trackedSec":12.9})", 12},
      {"zero", kBerlinMidnightMs, R"({"trackedSec":0})", 0},
      {"negative", kBerlinMidnightMs, R"({"trackedSec":-5})", std::nullopt},
      {"a text", kBerlinMidnightMs, R"({"trackedSec":"3600"})", std::nullopt},
      {"missing", kBerlinMidnightMs, R"({"other":1})", std::nullopt},
      {"not an object", kBerlinMidnightMs, R"([5400])", std::nullopt},
      {"no start from the page", std::nullopt, R"({"trackedSec":5400})", std::nullopt},
      {"a session's summary is not today's", kBerlinMidnightMs + 3600000, R"({"trackedSec":5400})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TodayCounters& today = *state_.today;
    today.today_sec = 77;
    today.last_fetch_ms = 1000;
    today.day = 0;
    service_.then("GET", kSessionPath, Reply{200, c.body});
    ASSERT_TRUE(session_detail(state_, c.since_ms, {}, env_));
    if (c.stored) {
      EXPECT_EQ(today.today_sec.load(), *c.stored);
      EXPECT_EQ(today.last_fetch_ms.load(), kNowMs) << "the poller's next fetch waits again";
    } else {
      EXPECT_EQ(today.today_sec.load(), 77u);
      EXPECT_EQ(today.last_fetch_ms.load(), 1000);
    }
  }
}

TEST_F(SessionCommandsTest, SummaryArrivingAfterLocalMidnightIsNotToday) {
  state_.today->today_sec = 77;
  // The day ends while the service is still answering.
  service_.handle("GET", kSessionPath, [this](const RecordedRequest&) {
    clock_.set_wall_secs(kBerlinMidnightMs / 1000 + 86400 + 5);
    return Reply{200, R"({"trackedSec":5400})"};
  });
  ASSERT_TRUE(session_detail(state_, kBerlinMidnightMs, {}, env_));
  EXPECT_EQ(state_.today->today_sec.load(), 77u);
  EXPECT_EQ(state_.today->last_fetch_ms.load(), 0);
}

TEST_F(SessionCommandsTest, CorrectionIsSentAsGivenAndAnyAcceptanceIsSuccess) {
  const ojson body = ojson::parse(R"({"segmentStart":"2026-03-02T09:00:00Z","category":"work","tags":["a","é"]})");
  for (const Reply& reply : {Reply{200, "not json at all"}, Reply{204, ""}, Reply{201, R"({"ok":true})"}}) {
    SCOPED_TRACE(reply.status);
    service_.clear_requests();
    service_.then("POST", kOverridesPath, reply);
    Result<ojson> result = correct_activity(state_, body, env_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    const RecordedRequest request = only_request(kOverridesPath);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, dump_json(body));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  }
}

// The same failure reaches the page with the same code from every command,
// but for what each makes of a 409 and of an unreadable acceptance.
TEST_F(SessionCommandsTest, FailuresReachThePageAsOutcomeCodes) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: no token, nothing may be sent
    std::string detail, correct, answer;  // "ok" for success
  };
  const std::vector<Case> cases = {
      {"no device token", std::nullopt, "unpaired", "unpaired", "unpaired"},
      {"401", Reply{401, "{}"}, "signed_out", "signed_out", "signed_out"},
      {"409", Reply{409, "{}"}, "server", "server", "ok"},
      {"500", Reply{500, "{}"}, "server", "server", "server"},
      {"2xx that is not JSON", Reply{200, "<html>"}, "server", "ok", "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    set_token(c.reply ? "tok-123" : "");
    service_.always("GET", kSessionPath, c.reply.value_or(Reply{}));
    service_.always("POST", kOverridesPath, c.reply.value_or(Reply{}));
    service_.always("POST", kPromptPath, c.reply.value_or(Reply{}));
    const auto code = [](const Result<ojson>& r) { return r ? std::string("ok") : r.error(); };
    EXPECT_EQ(code(session_detail(state_, kBerlinMidnightMs, {}, env_)), c.detail);
    EXPECT_EQ(code(correct_activity(state_, ojson::object(), env_)), c.correct);
    EXPECT_EQ(code(answer_project_prompt(state_, "p1", true, env_)), c.answer);
    if (!c.reply) {
      EXPECT_TRUE(service_.requests().empty()) << "an empty token sends nothing";
    }
  }
}

TEST_F(SessionCommandsTest, WithoutAClientEveryCommandIsOfflineAndSendsNothing) {
  env_.client = [] { return static_cast<const HttpClient*>(nullptr); };
  EXPECT_EQ(session_detail(state_, std::nullopt, {}, env_).error(), kOffline);
  EXPECT_EQ(correct_activity(state_, ojson::object(), env_).error(), kOffline);
  EXPECT_EQ(answer_project_prompt(state_, "p1", false, env_).error(), kOffline);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SessionCommandsTest, ProjectAnswerSettlesOnlyTheQuestionItAnswered) {
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;  // the result, or the rejection
    bool ok;
    bool question_stays;
  };
  const std::vector<Case> cases = {
      {"taken", Reply{409, R"({"status":"ignored"})"}, "taken", true, true},
      {"empty object", Reply{200, "{}"}, "accepted", true, false},
      {"the service's own word", Reply{200, R"({"status":"merged"})"}, "merged", true, false},
      {"an empty word", Reply{200, R"({"status":""})"}, "", true, false},
      {"a status that is no text", Reply{201, R"({"status":3})"}, "accepted", true, false},
      {"not JSON", Reply{200, "merged"}, "server", false, true},
      {"signed out", Reply{401, "{}"}, "signed_out", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    *state_.project_prompt->lock() = ProjectPrompt{"p1", "~/code/site"};
    service_.then("POST", kPromptPath, c.reply);
    Result<ojson> result = answer_project_prompt(state_, "p1", true, env_);
    ASSERT_EQ(static_cast<bool>(result), c.ok);
    EXPECT_EQ(c.ok ? result->get<std::string>() : result.error(), c.outcome);
    EXPECT_EQ(prompt().has_value(), c.question_stays);
    const RecordedRequest request = only_request(kPromptPath);
    EXPECT_EQ(request.body, R"({"accept":true,"id":"p1"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(request.header("x-vantrel-client"), client_id_value());
  }
}

TEST_F(SessionCommandsTest, ProjectAnswerLeavesANewerQuestionAndTheUpdateFlagAlone) {
  update_required_flag() = false;
  // The heartbeat replaced the question while the answer was on its way.
  *state_.project_prompt->lock() = ProjectPrompt{"P1", "~/other"};
  Reply reply{200, R"({"status":"accepted"})"};
  reply.headers.emplace("x-vantrel-update", "required");
  service_.then("POST", kPromptPath, reply);
  Result<ojson> result = answer_project_prompt(state_, "p1", false, env_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "accepted");
  EXPECT_EQ(prompt(), (ProjectPrompt{"P1", "~/other"}));
  EXPECT_EQ(only_request(kPromptPath).body, R"({"accept":false,"id":"p1"})");
  EXPECT_FALSE(update_required_flag().load()) << "this reply's update header is not read";
}

}  // namespace
}  // namespace vantrel
