// The program's own Wayland client on real compositors: KWin 5.27
// (tests/support/kde_session.sh) and sway 1.7 (tests/support/sway_session.sh),
// started by tests/platform/wayland_session.sh. VANTREL_WAYLAND_STAGE names
// the compositor ("kde", "sway"); without it these are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class WaylandStage : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = env_of("VANTREL_WAYLAND_STAGE");
    if (stage_ != "kde" && stage_ != "sway") GTEST_SKIP() << "not on a KDE or sway session";
  }
  bool kde() const { return stage_ == "kde"; }
  platform::SessionKind kind() const {
    return kde() ? platform::SessionKind::kde_wayland : platform::SessionKind::wlroots_wayland;
  }

  testing::TempHome home_;  // the log goes here
  std::string stage_;
};

TEST_F(WaylandStage, TheCompositorTellsItsKindAndItsIdleSource) {
  EXPECT_EQ(platform::current_session_kind(), kind());
  {
    // Without the names the session gives itself, its registry tells.
    testing::ScopedEnv d("XDG_CURRENT_DESKTOP", std::nullopt), s("SWAYSOCK", std::nullopt);
    EXPECT_EQ(platform::current_session_kind(), kind());
  }
  auto ws = platform::make_session_window_system();
  const std::string expected = kde() ? "KDE Plasma Wayland session; idle time: ext-idle-notify (Wayland)"
                                     : "wlroots Wayland session; idle time: KDE idle protocol (Wayland)";
  EXPECT_EQ(ws.sources.substr(0, expected.size()), expected) << ws.sources;
  EXPECT_EQ(ws.idle->idle_seconds(), 0u);
}

}  // namespace
}  // namespace vantrel
