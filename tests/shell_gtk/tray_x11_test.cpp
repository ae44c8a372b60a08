// The tray icon where the only tray is X11's own (i3 with i3bar, and the
// X11 panels like it): the indicator docks the icon there, and the log says
// so instead of sending the user to tray-less fall-backs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/own_display.h"
#include "support/temp_home.h"
#include "support/tray_session.h"

// After gtest: Xlib's macros (None, Bool) would rename gtest's names.
#include <X11/Xlib.h>

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::OwnDisplay;
using testing::TempDir;
using testing::TempHome;
using testing::TraySession;

bool system_tray_owned(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  const Atom tray = XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False);
  const bool owned = XGetSelectionOwner(x, tray) != None;
  XCloseDisplay(x);
  return owned;
}

TEST(TrayOnI3, TheLogSaysTheIconShowsInTheX11SystemTray) {
  if (access("/usr/bin/i3", X_OK) != 0 || access("/usr/bin/i3bar", X_OK) != 0)
    GTEST_SKIP() << "i3 and i3bar are not installed (Debian: i3-wm)";
  TempDir config_dir;
  const std::string config = (config_dir.path() / "i3.config").string();
  std::ofstream(config) << "# i3 config file (v4)\nfont pango:DejaVu Sans 8\n"
                           "bar {\n  status_command true\n}\n";
  // i3 says nothing once it runs; the tray's owner is waited for below.
  OwnDisplay own(1600, 900, "/bin/sh", {"-c", "i3 -c '" + config + "' & echo ready; wait"});
  ASSERT_FALSE(own.display().empty()) << own.problem();
  ASSERT_TRUE(eventually([&] { return system_tray_owned(own.display()); }, std::chrono::seconds(20)))
      << "i3bar took no X11 system tray";

  TraySession bus(false);  // a session bus without a status-notifier host
  ASSERT_TRUE(bus.ready()) << bus.problem();
  TempHome home;
  auto env = bus.env();
  env["DISPLAY"] = own.display();
  env["WAYLAND_DISPLAY"] = "";
  env["VANTREL_NO_AUTO_UPDATE"] = "1";
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path(), env);
  const std::string line =
      "tray: no status-notifier host on the session bus (org.kde.StatusNotifierWatcher): the tray icon shows in the "
      "X11 system tray (_NET_SYSTEM_TRAY_S0)";
  EXPECT_TRUE(eventually([&] { return agent.output().find(line) != std::string::npos; }, std::chrono::seconds(20)))
      << agent.output();
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait(std::chrono::seconds(15)));
  EXPECT_EQ(agent.output().find("the tray icon can't show"), std::string::npos) << agent.output();
}

}  // namespace
}  // namespace vantrel
