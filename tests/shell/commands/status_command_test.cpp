// get_status: the whole status object, key order and number forms included,
// and the rules that turn ping times and AI work into flags.
#include <gtest/gtest.h>

#include <unistd.h>

#include "capture/sampler.h"
#include "shell/commands/command_fixture.h"

namespace vantrel {
namespace {

using testing::CommandTest;

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#else
constexpr const char* kOs = "linux";
#endif

std::string zeros_wave() {
  std::string wave = "[";
  for (int i = 0; i < 30; ++i) wave += i ? ",0.0" : "0.0";
  return wave + "]";
}

using StatusCommand = CommandTest;

TEST_F(StatusCommand, FreshUnpairedProgramAnswersByteForByte) {
  EXPECT_EQ(ok("get_status"),
            std::string("{\"paired\":false,\"tracking\":false,\"buffered\":0,\"buffered_ai\":0,\"auth_failed\":false,"
                        "\"today_sec\":0,\"ai_today_sec\":0,\"ai_active\":false,\"connect_state\":\"idle\","
                        "\"session\":{\"state\":\"off\",\"started_at_ms\":null,\"current_app\":null,"
                        "\"current_title\":null,\"streak_sec\":0,\"wave\":") +
                zeros_wave() +
                ",\"pause\":null},\"icon_count\":0,\"os\":\"" + kOs +
                "\",\"screen_access\":true,\"extension_active\":false,\"extension_needs_key\":false,"
                "\"browser_focused\":false,\"extension_prompted\":false,\"project_prompt\":null}");
}

TEST_F(StatusCommand, ReportsTheLiveStateOfAPairedTrackingProgram) {
  {
    auto c = state.config->lock();
    c->device_token = "tok";
    c->tracking = true;
    c->extension_prompted = true;
  }
  {
    auto a = state.activity->lock();
    a->streak_start = kNow - 100;
    a->last_active = kNow - 2;
    a->app_since = kNow - 40;
    a->current_app = "Google Chrome";
    a->current_title = "Docs \"draft\"";
    const int64_t minute = kNow / 60;
    a->minutes = {{minute - 29, 1}, {minute - 1, 30}, {minute, 60}};
  }
  state.segments->lock()->resize(3);
  state.ai_sessions->lock()->resize(2);
  state.auth_failed->store(true);
  state.today->today_sec = 4000;
  state.today->ai_today_sec = 700;
  state.today->day = 1;  // a stale day: reported as stored all the same
  state.today->last_ai_working_at = kNow - 59;
  *state.connect_state->lock() = "waiting";
  (*state.icons->lock())["chrome"] = "data:image/png;base64,AA==";
  *state.project_prompt->lock() = ProjectPrompt{"p1", "vantrel-web"};
  screen->granted = false;

  const auto status = nlohmann::ordered_json::parse(ok("get_status"));
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["buffered"], 3);
  EXPECT_EQ(status["buffered_ai"], 2);
  EXPECT_EQ(status["auth_failed"], true);
  EXPECT_EQ(status["today_sec"], 4000);
  EXPECT_EQ(status["ai_today_sec"], 700);
  EXPECT_EQ(status["ai_active"], true) << "AI work 59 s ago is current";
  EXPECT_EQ(status["connect_state"], "waiting");
  EXPECT_EQ(status["icon_count"], 1);
  EXPECT_EQ(status["screen_access"], false);
  EXPECT_EQ(status["browser_focused"], true);
  EXPECT_EQ(status["extension_prompted"], true);
  EXPECT_EQ(status["project_prompt"].dump(), R"({"id":"p1","name":"vantrel-web"})");

  std::string wave = "[0.016666668";
  for (int i = 1; i < 28; ++i) wave += ",0.0";
  wave += ",0.5,1.0]";
  EXPECT_EQ(status["session"].dump(),
            "{\"state\":\"active\",\"started_at_ms\":" + std::to_string((kNow - 100) * 1000) +
                ",\"current_app\":\"Google Chrome\",\"current_title\":\"Docs \\\"draft\\\"\",\"streak_sec\":40,"
                "\"wave\":" + wave + ",\"pause\":null}");

  state.today->last_ai_working_at = kNow - 60;
  state.config->lock()->tracking = false;
  state.config->lock()->pause = Pause{"manual", std::nullopt, kNow - 5};
  const auto paused = nlohmann::ordered_json::parse(ok("get_status"));
  EXPECT_EQ(paused["ai_active"], false) << "AI work 60 s ago is over";
  EXPECT_EQ(paused["browser_focused"], false) << "a browser in front counts only while tracking";
  EXPECT_EQ(paused["session"]["state"], "paused");
  EXPECT_EQ(paused["session"]["pause"].dump(),
            "{\"reason\":\"manual\",\"until\":null,\"at\":" + std::to_string(kNow - 5) + "}");
}

TEST_F(StatusCommand, ExtensionFlagsFollowTheTwoPingTimes) {
  struct Case {
    int64_t keyed_at;  // 0: never
    int64_t ping_at;
    bool active, needs_key;
  };
  const Case cases[] = {
      {0, kNow - 100, false, true},        {0, kNow - 150, false, false},
      {kNow - 10, kNow - 5, true, false},  {kNow - 200, kNow - 20, false, true},
      {kNow - 149, 0, true, false},        {kNow + 500, 0, true, false},  // a future ping counts as recent
      {0, 0, false, false},                {INT64_MAX, 0, true, false},
  };
  for (const Case& c : cases) {
    state.extension_keyed_ping_at->store(c.keyed_at);
    state.extension_ping_at->store(c.ping_at);
    const auto status = nlohmann::json::parse(ok("get_status"));
    EXPECT_EQ(status["extension_active"], c.active) << c.keyed_at << " / " << c.ping_at;
    EXPECT_EQ(status["extension_needs_key"], c.needs_key) << c.keyed_at << " / " << c.ping_at;
  }
}

// The sampler on the fake desktop writing the live activity this program's
// get_status reads, on the fixture's clock.
TEST_F(StatusCommand, CurrentAppIsOnlyEverWhatTheSamplerRecords) {
  {
    auto c = state.config->lock();
    c->device_token = "tok";
    c->tracking = true;
  }
  SamplerShared shared{state.config,
                       state.segments,
                       state.ai_sessions,
                       state.running,
                       std::make_shared<TabEvents>(),
                       std::make_shared<WebAiObservations>(),
                       state.today,
                       std::make_shared<ScreenshotQueue>(),
                       std::make_shared<SharedFlag>(false),
                       state.activity,
                       state.icons,
                       state.extension_keyed_ping_at};
  platform::FakeIdleTime idle;
  platform::FakeWindowQuery windows;
  platform::FakeWindowImages images;
  platform::FakeTextRecognizer recognizer;
  platform::FakeImageCodec codec;
  platform::FakeProcessFolders folders;
  SamplerTicks ticks{kSamplerTicksCapacity};
  ActivitySampler sampler(shared, SamplerTools{idle, windows, images, recognizer, codec, folders}, clock, ticks);
  const auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance_secs(1);
      sampler.tick();
    }
    return nlohmann::json::parse(ok("get_status"))["session"];
  };
  const platform::FrontWindow code{"Code", "main.cpp", 4242, 7, std::nullopt};
  const platform::FrontWindow widget{"Vantrel-agent", "Vantrel widget", static_cast<int>(::getpid()), 9, std::nullopt};

  windows.front = code;
  auto session = run(30);
  EXPECT_EQ(session["current_app"], "Code");
  EXPECT_EQ(session["streak_sec"], 29);

  // The user clicks the widget: their window stays the one in front.
  windows.front = widget;
  session = run(20);
  EXPECT_EQ(session["current_app"], "Code");
  EXPECT_EQ(session["current_title"], "main.cpp");
  EXPECT_EQ(session["streak_sec"], 49);

  // A window no source sees comes in front: nothing is recorded, and no app
  // is named as the current one, however long it stays.
  windows.front = fail("no front window");
  for (int stretch : {1, 30, 60}) {
    session = run(stretch);
    EXPECT_EQ(session["current_app"], nullptr) << stretch;
    EXPECT_EQ(session["current_title"], nullptr) << stretch;
    EXPECT_EQ(session["streak_sec"], 0) << stretch;
  }
  // The widget clicked after that shows no app either.
  windows.front = widget;
  session = run(10);
  EXPECT_EQ(session["current_app"], nullptr);
  EXPECT_EQ(state.today->today_sec.load(), 50u);
}

}  // namespace
}  // namespace vantrel
