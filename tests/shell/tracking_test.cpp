// One tracking switch for every surface: the settings change under the lock,
// reach config.json, and the live streak ends when tracking ends.
#include "shell/tracking.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/settings.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;

TEST(TrackingChange, SavesTheSettingsAndEndsTheStreakOnlyWhenTrackingEndsOff) {
  TempHome home;
  SharedConfig config(default_config());
  SharedActivity activity;
  activity.lock()->streak_start = 1000;

  Config on = apply_tracking_change(config, activity, [](Config& c) { c.tracking = true; });
  EXPECT_TRUE(on.tracking);
  EXPECT_TRUE(config.lock()->tracking);
  EXPECT_NE(read_file(data_file("config.json")).find("\"tracking\": true"), std::string::npos);
  EXPECT_EQ(activity.lock()->streak_start, 1000) << "tracking on keeps the streak";

  Config off = apply_tracking_change(config, activity, [](Config& c) { set_pause(c, 60, 5000); });
  EXPECT_FALSE(off.tracking);
  ASSERT_TRUE(off.pause);
  EXPECT_EQ(off.pause->reason, "1hour");
  EXPECT_NE(read_file(data_file("config.json")).find("\"tracking\": false"), std::string::npos);
  EXPECT_FALSE(activity.lock()->streak_start) << "tracking off ends the streak";
}

}  // namespace
}  // namespace vantrel
