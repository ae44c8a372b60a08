#include "core/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/data_dir.h"
#include "core/heartbeat_reply.h"
#include "core/settings.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::StandInService;
using testing::TempHome;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kBeat = "/api/desktop/heartbeat";
constexpr const char* kIcons = "/api/desktop/icons";
constexpr const char* kUnreachable = "http://127.0.0.1:1";

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() : clock_(kNow * 1'000'000'000) {
    Config config = default_config();
    config.server_url = service_.url();
    config.device_token = "tok-123";
    config.tracking = true;
    shared_.config = std::make_shared<SharedConfig>(config);
    shared_.activity = std::make_shared<SharedActivity>();
    shared_.icons = std::make_shared<SharedAppIcons>();
    shared_.running = std::make_shared<SharedFlag>(true);
    shared_.auth_failed = std::make_shared<SharedFlag>(false);
    shared_.project_prompt = std::make_shared<SharedProjectPrompt>();
    options_.clock = &clock_;
  }

  Heartbeat make() { return Heartbeat(shared_, options_); }

  void reply_beat(const std::string& body, int status = 200) { service_.then("POST", kBeat, Reply{status, body}); }

  // The beats sent so far, parsed.
  std::vector<nlohmann::ordered_json> beats() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : service_.requests_to(kBeat)) out.push_back(nlohmann::ordered_json::parse(r.body));
    return out;
  }

  Config config() { return *shared_.config->lock(); }
  std::string log_text() const { return testing::read_file(home_.data_dir() / "agent.log"); }

  TempHome home_;
  StandInService service_;
  ManualClock clock_;
  HeartbeatShared shared_;
  HeartbeatOptions options_;
};

TEST_F(HeartbeatTest, BodyFollowsEachLiveState) {
  struct Case {
    const char* name;
    bool tracking;
    std::optional<Pause> pause;
    int64_t last_active_ago;
    const char* expected;
  };
  const Case cases[] = {
      {"active", true, std::nullopt, 5,
       R"({"state":"active","until":null,"app":"Code","title":"main.cpp","done":[]})"},
      {"idle", true, std::nullopt, 120, R"({"state":"idle","until":null,"app":"Code","title":"main.cpp","done":[]})"},
      {"paused", false, Pause{"15min", kNow + 900, kNow},
       5, R"({"state":"paused","until":1700000900,"app":null,"title":null,"done":[]})"},
      {"stopped", false, Pause{"stopped", std::nullopt, kNow}, 5,
       R"({"state":"stopped","until":null,"app":null,"title":null,"done":[]})"},
      {"off", false, std::nullopt, 5, R"({"state":"off","until":null,"app":null,"title":null,"done":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    {
      auto config = shared_.config->lock();
      config->tracking = c.tracking;
      config->pause = c.pause;
    }
    {
      auto activity = shared_.activity->lock();
      *activity = ActivityState{};
      activity->streak_start = kNow - 600;
      activity->last_active = kNow - c.last_active_ago;
      activity->app_since = kNow - 600;
      activity->current_app = "Code";
      activity->current_title = "main.cpp";
    }
    reply_beat(R"({"commands":[]})");
    Heartbeat beat = make();
    beat.cycle();
    auto requests = service_.requests_to(kBeat);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.expected);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("x-vantrel-client"), "desktop/0.3.4");
  }
}

TEST(HeartbeatRequest, CutsAppAndTitleByCharacters) {
  StatusSnapshot snapshot;
  snapshot.state = "active";
  snapshot.current_app = std::string(250, 'a');
  snapshot.current_title = std::string(600, 't');
  ojson body = heartbeat_request(snapshot, std::nullopt, {"c1", "c2"});
  EXPECT_EQ(body["app"].get<std::string>(), std::string(200, 'a'));
  EXPECT_EQ(body["title"].get<std::string>(), std::string(500, 't'));
  EXPECT_EQ(dump_json(body["done"]), R"(["c1","c2"])");

  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xC3\xA9";  // é: 500 characters, 1000 bytes
  snapshot.current_title = wide;
  EXPECT_EQ(heartbeat_request(snapshot, std::nullopt, {})["title"].get<std::string>(), wide);
}

TEST_F(HeartbeatTest, PauseCommandStoresThePauseAndIsAcknowledged) {
  struct Case {
    const char* minutes;  // JSON text of "minutes", or null pointer to leave it out
    const char* reason;
    std::optional<int64_t> until;
  };
  const Case cases[] = {
      {"60", "1hour", kNow + 3600},
      {"15", "15min", kNow + 900},
      {nullptr, "manual", std::nullopt},
      {"null", "manual", std::nullopt},
      {"0", "0min", kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes ? c.minutes : "absent");
    service_.clear_requests();
    {
      auto config = shared_.config->lock();
      config->tracking = true;
      config->pause.reset();
    }
    {
      auto activity = shared_.activity->lock();
      activity->streak_start = kNow - 60;
      activity->last_active = kNow;
      activity->app_since = kNow - 60;
    }
    std::string command = R"({"id":"p1","kind":"pause")";
    if (c.minutes) command += std::string(R"(,"minutes":)") + c.minutes;
    command += "}";
    reply_beat(R"({"commands":[)" + command + "]}");
    reply_beat(R"({"commands":[]})");
    Heartbeat beat = make();
    beat.cycle();

    const Config after = config();
    EXPECT_FALSE(after.tracking);
    ASSERT_TRUE(after.pause);
    EXPECT_EQ(after.pause->reason, c.reason);
    EXPECT_EQ(after.pause->until, c.until);
    EXPECT_EQ(after.pause->at, kNow);
    EXPECT_EQ(beat.done_ids(), std::vector<std::string>{"p1"});
    // Saved to config.json as well.
    auto stored = parse_config(testing::read_file(home_.data_dir() / "config.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pause, after.pause);
    {
      auto activity = shared_.activity->lock();
      EXPECT_FALSE(activity->streak_start);
      EXPECT_FALSE(activity->last_active);
    }

    // The next beat acknowledges it and carries the pause's end.
    beat.cycle();
    auto sent = beats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["state"], "paused");
    EXPECT_EQ(sent[1]["done"], nlohmann::ordered_json::array({"p1"}));
    if (c.until) {
      EXPECT_EQ(sent[1]["until"], *c.until);
    } else {
      EXPECT_TRUE(sent[1]["until"].is_null());
    }
    EXPECT_TRUE(beat.done_ids().empty());
  }
}

TEST_F(HeartbeatTest, ResumeClearsThePauseAndTurnsTrackingOn) {
  {
    auto config = shared_.config->lock();
    config->tracking = false;
    config->pause = Pause{"manual", std::nullopt, kNow - 100};
    config->confirm_pending = true;
  }
  reply_beat(R"({"commands":[{"id":"r1","kind":"resume","minutes":null}]})");
  Heartbeat beat = make();
  beat.cycle();
  const Config after = config();
  EXPECT_TRUE(after.tracking);
  EXPECT_FALSE(after.pause);
  EXPECT_FALSE(after.confirm_pending);
  EXPECT_EQ(beat.done_ids(), std::vector<std::string>{"r1"});
  auto stored = parse_config(testing::read_file(home_.data_dir() / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->tracking);
}

TEST_F(HeartbeatTest, OtherKindsAreLoggedEscapedAndAcknowledgedOnly) {
  const Config before = config();
  reply_beat(R"({"commands":[{"id":"a","kind":"Pause","minutes":5},{"id":"b","kind":"re\nboot\u001b[2J"}]})");
  Heartbeat beat = make();
  beat.cycle();
  EXPECT_EQ(config(), before);
  EXPECT_EQ(beat.done_ids(), (std::vector<std::string>{"a", "b"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("heartbeat: ignoring unknown command Pause\n"), std::string::npos);
  EXPECT_NE(log.find("heartbeat: ignoring unknown command re\\nboot\\x1b[2J\n"), std::string::npos);
}

TEST_F(HeartbeatTest, PromptSlotAndAcknowledgementsFollowParsedRepliesOnly) {
  Heartbeat beat = make();
  reply_beat(R"({"commands":[{"id":"x","kind":"noop"}],"prompt":{"id":"q1","name":"vantrel","extra":1}})");
  beat.cycle();
  EXPECT_EQ(*shared_.project_prompt->lock(), (ProjectPrompt{"q1", "vantrel"}));
  EXPECT_EQ(beat.done_ids(), std::vector<std::string>{"x"});

  // Replies that don't parse leave both untouched and run nothing.
  const char* unparsable[] = {
      R"({"prompt":null})",                                              // no commands
      R"({"commands":[{"id":"p","kind":"pause","minutes":-1}]})",         // negative minutes
      R"({"commands":[{"id":"p","kind":"pause","minutes":1.5}]})",        // fraction
      R"({"commands":[{"id":"p","kind":"pause","minutes":4294967296}]})",  // too large
      R"({"commands":[{"id":"p","kind":"pause","id":"q"}]})",             // repeated member
      R"({"commands":[],"prompt":{"id":"q2"}})",                        // prompt without name
      "not json",
  };
  for (const char* body : unparsable) {
    SCOPED_TRACE(body);
    reply_beat(body);
    beat.cycle();
    EXPECT_EQ(*shared_.project_prompt->lock(), (ProjectPrompt{"q1", "vantrel"}));
    EXPECT_EQ(beat.done_ids(), std::vector<std::string>{"x"});
    EXPECT_TRUE(config().tracking);
    EXPECT_EQ(beat.backoff_secs(), 0);
  }
  // After the first beat, the unacknowledged id was sent again each time.
  const auto sent = beats();
  ASSERT_EQ(sent.size(), 1 + std::size(unparsable));
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["done"], nlohmann::ordered_json::array({"x"}));

  reply_beat(R"({"commands":[]})");
  beat.cycle();
  EXPECT_FALSE(*shared_.project_prompt->lock());
  EXPECT_TRUE(beat.done_ids().empty());
}

TEST_F(HeartbeatTest, A401ParksTheBeatAfterOneLogLine) {
  shared_.icons->lock()->emplace("code", "data:image/png;base64,AAAA");
  service_.always("POST", kIcons, Reply{200, "{}"});
  reply_beat("{}", 401);
  Heartbeat beat = make();
  beat.cycle();
  EXPECT_TRUE(shared_.auth_failed->load());
  // The icon step of that cycle still ran.
  EXPECT_EQ(service_.requests_to(kIcons).size(), 1u);
  EXPECT_EQ(beat.sent_icons().count("code"), 1u);

  shared_.icons->lock()->emplace("term", "data:image/png;base64,BBBB");
  beat.cycle();
  beat.cycle();
  EXPECT_EQ(service_.requests_to(kBeat).size(), 1u);
  EXPECT_EQ(service_.requests_to(kIcons).size(), 1u);
  const std::string line = "heartbeat rejected with 401 — pairing invalid; parked until re-pair";
  const std::string log = log_text();
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(HeartbeatTest, AnUnsendableTokenParksTheBeatWithoutClaimingA401) {
  reply_beat("{}");
  shared_.config->lock()->device_token = "tok 123\n";
  Heartbeat beat = make();
  beat.cycle();
  EXPECT_TRUE(shared_.auth_failed->load());
  EXPECT_TRUE(service_.requests_to(kBeat).empty());
  const std::string log = log_text();
  EXPECT_EQ(log.find("401"), std::string::npos);
  EXPECT_NE(log.find("heartbeat not sent: the stored device token can't be sent in a header — pairing invalid; "
                     "parked until re-pair"),
            std::string::npos);
  EXPECT_EQ(log.find("tok 123"), std::string::npos);
}

TEST_F(HeartbeatTest, BackoffGrowsWhileUnreachableAndResetsOnAnyReply) {
  Heartbeat beat = make();
  EXPECT_EQ(beat.sleep_secs(), 30);

  // Without a token nothing is sent and the back-off stays.
  shared_.config->lock()->server_url = kUnreachable;
  beat.cycle();
  ASSERT_EQ(beat.backoff_secs(), 30);
  shared_.config->lock()->device_token.clear();
  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 30);
  shared_.config->lock()->device_token = "tok-123";

  // The jitter is the clock's sub-second nanoseconds modulo half the back-off + 1.
  clock_.set_wall_ns(kNow * 1'000'000'000 + 999'999'999);  // 999999999 % 16 = 15
  EXPECT_EQ(beat.sleep_secs(), 30 + 30 + 15);
  clock_.set_wall_ns(kNow * 1'000'000'000 + 32);  // 32 % 16 = 0
  EXPECT_EQ(beat.sleep_secs(), 60);

  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 60);
  clock_.set_wall_ns(kNow * 1'000'000'000 + 999'999'999);  // % 31 = 12
  EXPECT_EQ(beat.sleep_secs(), 30 + 60 + 999'999'999 % 31);
  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 90);
  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 90);
  EXPECT_LE(beat.sleep_secs(), 165);
  EXPECT_GE(beat.sleep_secs(), 120);

  // While parked, nothing changes.
  shared_.auth_failed->store(true);
  shared_.config->lock()->server_url = service_.url();
  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 90);
  EXPECT_TRUE(service_.requests().empty());
  shared_.auth_failed->store(false);

  // A failure status is a reply: back to 30 s.
  reply_beat("oops", 500);
  beat.cycle();
  EXPECT_EQ(beat.backoff_secs(), 0);
  EXPECT_EQ(beat.sleep_secs(), 30);
}

TEST_F(HeartbeatTest, IconsGoFiveABeatAndUnreachableOnesAreRetried) {
  service_.always("POST", kBeat, Reply{200, R"({"commands":[]})"});
  service_.always("POST", kIcons, Reply{200, "{}"});
  {
    auto icons = shared_.icons->lock();
    for (int i = 0; i < 11; ++i) (*icons)["app" + std::to_string(10 + i)] = "data:image/png;base64,QUJD" + std::to_string(i);
    (*icons)["broken"] = "data:image/jpeg;base64,QUJD";
  }
  Heartbeat beat = make();
  std::vector<size_t> per_beat;
  for (int i = 0; i < 4; ++i) {
    const size_t before = service_.requests_to(kIcons).size();
    beat.cycle();
    per_beat.push_back(service_.requests_to(kIcons).size() - before);
  }
  // 12 waiting: 5, 5, 2 picked; the one that isn't a PNG data URL goes without a request.
  EXPECT_EQ(per_beat, (std::vector<size_t>{5, 5, 1, 0}));
  EXPECT_EQ(beat.sent_icons().size(), 12u);
  auto first = nlohmann::ordered_json::parse(service_.requests_to(kIcons)[0].body);
  EXPECT_EQ(first.dump(), R"({"key":"app:app10","png":"QUJD0"})");
  EXPECT_EQ(service_.requests_to(kIcons)[0].header("authorization"), "Bearer tok-123");

  // Emptied and refilled: offered again; unreachable ones stay unsent.
  shared_.icons->lock()->clear();
  beat.cycle();
  EXPECT_TRUE(beat.sent_icons().empty());
  shared_.icons->lock()->emplace("app10", "data:image/png;base64,QUJD0");
  shared_.config->lock()->server_url = kUnreachable;
  beat.cycle();
  EXPECT_TRUE(beat.sent_icons().empty());
  shared_.config->lock()->server_url = service_.url();
  service_.clear_requests();
  beat.cycle();
  EXPECT_EQ(service_.requests_to(kIcons).size(), 1u);
  EXPECT_EQ(beat.sent_icons().count("app10"), 1u);
}

TEST_F(HeartbeatTest, RunEndsWhenRunningIsCleared) {
  shared_.running->store(false);
  make().run();  // returns at once
  EXPECT_TRUE(service_.requests().empty());

  shared_.running->store(true);
  service_.always("POST", kBeat, Reply{200, R"({"commands":[]})"});
  options_.second = std::chrono::milliseconds(1);
  options_.waker = std::make_shared<Waker>();
  std::thread thread([this] { make().run(); });
  ASSERT_TRUE(service_.wait_for_requests(2, kBeat));
  shared_.running->store(false);
  options_.waker->wake();
  thread.join();
}

}  // namespace
}  // namespace vantrel
