// Live activity: per-tick updates, the snapshot with its wave, the
// extension's short form and the shared pause.
#include "core/records/live_status.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace vantrel {
namespace {

using testing::ScopedTz;

constexpr int64_t kT = 1772906400;  // a whole minute: 2026-03-07T18:00:00Z

std::optional<ActivityWindow> win(std::string app, std::optional<std::string> title = std::nullopt) {
  return ActivityWindow{std::move(app), std::move(title)};
}

void active(ActivityState& s, int64_t t, const std::string& app = "Code") { note_activity(s, t, win(app, "w"), false); }

}  // namespace

TEST(NoteActivity, MinuteCountsCapAndOldMinutesLeave) {
  ActivityState s;
  active(s, kT - 30 * 60);  // minute M - 30
  active(s, kT - 29 * 60);  // minute M - 29
  for (int i = 0; i < 61; ++i) active(s, kT + (i % 60));  // 61 ticks within minute M
  ASSERT_EQ(s.minutes.size(), 2u);
  EXPECT_EQ(s.minutes.front(), (MinuteActivity{kT / 60 - 29, 1}));
  EXPECT_EQ(s.minutes.back(), (MinuteActivity{kT / 60, 60}));
  note_activity(s, kT + 70, win("Code"), true);  // idle ticks count nothing
  note_activity(s, kT + 71, std::nullopt, false);
  EXPECT_EQ(s.minutes.size(), 2u);
}

TEST(NoteActivity, StreakEndsAfterFifteenQuietMinutes) {
  ActivityState s;
  active(s, kT);
  note_activity(s, kT + 899, win("Code"), true);
  EXPECT_EQ(s.streak_start, std::optional<int64_t>(kT));
  note_activity(s, kT + 900, std::nullopt, false);
  EXPECT_FALSE(s.streak_start);
  EXPECT_FALSE(s.last_active);
  EXPECT_FALSE(s.app_since);
  EXPECT_FALSE(s.current_app) << "a tick with nothing in front names no app";
  const auto snap = status_snapshot(s, kT + 900, true, std::nullopt);
  EXPECT_FALSE(snap.started_at_ms);
  EXPECT_EQ(snap.streak_sec, 0);

  active(s, kT + 1000);  // a new streak, and the app's time starts again
  EXPECT_EQ(s.streak_start, std::optional<int64_t>(kT + 1000));
  EXPECT_EQ(s.app_since, std::optional<int64_t>(kT + 1000));
}

TEST(NoteActivity, AppSwitchWhileIdleRestartsTheAppTime) {
  ActivityState s;
  active(s, kT);
  active(s, kT + 100);
  EXPECT_EQ(status_snapshot(s, kT + 100, true, std::nullopt).streak_sec, 100);
  note_activity(s, kT + 110, win("Terminal"), true);
  const auto snap = status_snapshot(s, kT + 110, true, std::nullopt);
  EXPECT_EQ(snap.streak_sec, 0);
  EXPECT_EQ(snap.current_app, std::optional<std::string>("Terminal"));
  EXPECT_EQ(snap.current_title, std::optional<std::string>(""));
  EXPECT_EQ(snap.started_at_ms, std::optional<int64_t>(kT * 1000));
}

TEST(NoteActivity, OutsideTextsAreMadeValid) {
  ActivityState s;
  note_activity(s, kT, win("Ap\xffp", std::string("t\xc3")), false);
  EXPECT_EQ(s.current_app, std::optional<std::string>("Ap\xEF\xBF\xBDp"));
  EXPECT_EQ(s.current_title, std::optional<std::string>("t\xEF\xBF\xBD"));
}

TEST(ClearLiveStreak, KeepsAppTitleAndMinutes) {
  ActivityState s;
  active(s, kT);
  clear_live_streak(s);
  EXPECT_FALSE(s.streak_start || s.last_active || s.app_since);
  EXPECT_EQ(s.current_app, std::optional<std::string>("Code"));
  EXPECT_EQ(s.current_title, std::optional<std::string>("w"));
  EXPECT_EQ(s.minutes.size(), 1u);
}

TEST(StatusSnapshot, StateTable) {
  ActivityState s;
  active(s, kT);
  const Pause stopped{"stopped", std::nullopt, kT};
  const Pause hour{"1hour", kT + 3600, kT};
  struct Case {
    int64_t now;
    bool tracking;
    std::optional<Pause> pause;
    const char* state;
  } cases[] = {
      {kT + 59, true, std::nullopt, "active"},
      {kT + 60, true, std::nullopt, "idle"},
      {kT + 10, true, hour, "active"},  // a leftover pause does not matter while tracking
      {kT + 10, false, stopped, "stopped"},
      {kT + 10, false, hour, "paused"},
      {kT + 10, false, std::nullopt, "off"},
  };
  for (const auto& c : cases) {
    const auto snap = status_snapshot(s, c.now, c.tracking, c.pause);
    EXPECT_EQ(snap.state, c.state) << c.now << " " << c.tracking;
    EXPECT_EQ(snap.pause, c.pause);
  }
  const auto empty = status_snapshot(ActivityState{}, kT, true, std::nullopt);
  EXPECT_EQ(empty.state, "idle");
  EXPECT_FALSE(empty.started_at_ms || empty.current_app || empty.current_title);
  EXPECT_EQ(empty.streak_sec, 0);
  for (float v : empty.wave) EXPECT_EQ(v, 0.0f);
}

TEST(StatusSnapshot, WaveIsOldestFirstInUtcMinutes) {
  ScopedTz tz("UTC-05:30");  // the wave must not follow the local zone
  ActivityState s;
  for (int i = 0; i < 60; ++i) active(s, kT - 20 * 60 + i);  // a full minute, 20 minutes ago
  active(s, kT + 30);                                        // one second in the current minute
  const auto snap = status_snapshot(s, kT + 59, true, std::nullopt);
  for (size_t i = 0; i < kWaveMinutes; ++i) {
    const float want = i == 9 ? 1.0f : i == 29 ? 1.0f / 60.0f : 0.0f;
    EXPECT_EQ(snap.wave[i], want) << i;
  }
  EXPECT_EQ(f32_json_text(snap.wave[29]), "0.016666668");
  // The old minute falls out of the window once it is 30 minutes back.
  EXPECT_EQ(status_snapshot(s, kT + 10 * 60, true, std::nullopt).wave[0], 0.0f);
  EXPECT_EQ(status_snapshot(s, kT + 10 * 60 - 1, true, std::nullopt).wave[0], 1.0f);
}

TEST(FloatJson, ShortestSinglePrecisionText) {
  EXPECT_EQ(f32_json_text(0.0f), "0.0");
  EXPECT_EQ(f32_json_text(1.0f), "1.0");
  EXPECT_EQ(f32_json_text(0.5f), "0.5");
  EXPECT_EQ(f32_json_text(1.0f / 60.0f), "0.016666668");
  EXPECT_EQ(f32_json_text(std::nanf("")), "null");
  EXPECT_EQ(dump_json(f32_json_value(std::nanf(""))), "null");
  // Every value the wave can hold reads the same through a JSON tree.
  for (uint32_t k = 0; k <= 60; ++k) {
    const float v = static_cast<float>(k) / 60.0f;
    const std::string text = f32_json_text(v);
    EXPECT_EQ(dump_json(f32_json_value(v)), text) << k;
    EXPECT_EQ(std::stof(text), v) << k;
  }
}

TEST(SetPause, StoresReasonEndAndStart) {
  struct Case {
    std::optional<uint32_t> minutes;
    const char* reason;
    std::optional<int64_t> until;
  } cases[] = {
      {60, "1hour", kT + 3600},
      {90, "90min", kT + 5400},
      {1440, "1440min", kT + 86400},
      {0, "0min", kT},
      {std::nullopt, "manual", std::nullopt},
  };
  for (const auto& c : cases) {
    Config config = default_config();
    config.tracking = true;
    config.confirm_pending = true;
    set_pause(config, c.minutes, kT);
    EXPECT_FALSE(config.tracking);
    EXPECT_TRUE(config.confirm_pending);
    ASSERT_TRUE(config.pause);
    EXPECT_EQ(*config.pause, (Pause{c.reason, c.until, kT}));
  }
}

TEST(ExtensionStatus, StateAndUntil) {
  SharedActivity activity;
  active(*activity.lock(), kT);
  ManualClock clock;
  clock.set_wall_secs(kT + 5);

  Config config = default_config();
  set_pause(config, std::nullopt, kT);
  EXPECT_EQ(dump_json(extension_status(activity, config, clock)), R"({"state":"paused","until":null})");
  set_pause(config, 30, kT);
  EXPECT_EQ(dump_json(extension_status(activity, config, clock)),
            R"({"state":"paused","until":)" + std::to_string(kT + 1800) + "}");

  config.tracking = true;  // tracking without a device token counts as off
  config.pause.reset();
  EXPECT_EQ(dump_json(extension_status(activity, config, clock)), R"({"state":"off","until":null})");
  config.device_token = "token";
  EXPECT_EQ(dump_json(extension_status(activity, config, clock)), R"({"state":"active","until":null})");
}

}  // namespace vantrel
