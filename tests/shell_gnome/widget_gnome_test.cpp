// vantrel-agent's widget and tray on GNOME Shell 43 under Wayland, as Debian
// 12 gives it. Runs inside the session of tests/support/gnome_session.sh
// (started once for the whole program, in a network namespace of its own):
// the widget's frames are read from XWayland's X server, what is on top from
// the session's screenshots, the focus from the shell's window list, input
// goes through mutter's RemoteDesktop (tests/support/gnome_probe.py).
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "shell/widget.h"
#include "shell_gtk/widget_frames.h"
#include "shell_gtk/x_view.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/tray_session.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::tray_probe;
using testing::XView;

const char* kProbe = VANTREL_TEST_DATA_DIR "/../support/gnome_probe.py";
// The names a test session may take to read the window list and the screen.
const char* kIntrospector = "org.freedesktop.impl.portal.desktop.gnome";
const char* kScreenshooter = "org.gnome.Screenshot";

// A child's HOME and XDG folders are its own: the session's Wayland socket
// is named by its whole path.
std::map<std::string, std::string> session_env(std::map<std::string, std::string> env = {}) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (runtime && wayland && wayland[0] != '/') env["WAYLAND_DISPLAY"] = std::string(runtime) + "/" + wayland;
  return env;
}

// gnome_probe.py's output, or the test fails.
std::string probe(const std::vector<std::string>& args) {
  std::vector<std::string> all{kProbe};
  all.insert(all.end(), args.begin(), args.end());
  TempDir home;
  ChildProcess p("/usr/bin/python3", all, home.path(), session_env());
  const auto ended = p.wait(std::chrono::seconds(30));
  EXPECT_TRUE(ended && ended->exit_status == 0) << p.output();
  return ended ? ended->out : "";
}

// The shell's windows by title.
struct ShellWindow {
  bool focus = false;
};
std::map<std::string, ShellWindow> shell_windows_now() {
  std::map<std::string, ShellWindow> out;
  const auto list = nlohmann::json::parse(probe({"windows", "--as", kIntrospector}), nullptr, false);
  if (!list.is_object()) return out;
  for (const auto& [id, w] : list.items())
    out[w.value("title", "")] = ShellWindow{w.value("has-focus", false)};
  return out;
}

// The AppIndicator extension (the session's tray host) on or off, through
// the shell itself; the shell's answer.
std::string extension(bool on) {
  TempDir home;
  ChildProcess gdbus("/usr/bin/gdbus",
                     {"call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
                      on ? "org.gnome.Shell.Extensions.EnableExtension" : "org.gnome.Shell.Extensions.DisableExtension",
                      "ubuntu-appindicators@ubuntu.com"},
                     home.path());
  const auto ended = gdbus.wait(std::chrono::seconds(20));
  return ended ? ended->out + ended->err : "";
}

class GnomeWidget : public ::testing::Test {
 protected:
  GnomeWidget() {
    const XView::Geometry s = x_.work_area();
    screen_ = s;
    area_ = WorkArea{s.x, s.y, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height)};
  }

  // The colour (RRGGBB) of the screen's pixel at (x, y), as the session
  // composes it.
  std::string screen_pixel(int x, int y) {
    const std::string file = (shots_.path() / ("shot-" + std::to_string(++shot_count_) + ".png")).string();
    probe({"shot", file, "--as", kScreenshooter});
    std::string colour = probe({"pixel", file, std::to_string(x), std::to_string(y)});
    while (!colour.empty() && colour.back() == '\n') colour.pop_back();
    return colour;
  }

  void start_agent(const Config& config, std::map<std::string, std::string> env = {}) {
    home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
    agent_ = std::make_unique<ChildProcess>(VANTREL_AGENT_BINARY, std::vector<std::string>{}, home_.path(),
                                            session_env(env));
  }
  // Ends the agent as the session's log-out would; its saved settings.
  Config stop_agent() {
    agent_->send_signal(SIGTERM);
    const auto ended = agent_->wait(std::chrono::seconds(15));
    EXPECT_TRUE(ended) << agent_->output();
    output_ = agent_->output();
    agent_.reset();
    mini_ = 0;
    auto saved = parse_config(read_file(home_.data_dir() / "config.json"));
    EXPECT_TRUE(saved);
    return saved.value_or(default_config());
  }
  bool found_widget() {
    return eventually([&] { return (mini_ = x_.find("Vantrel widget")) != 0; }, std::chrono::seconds(30));
  }

  // Waits until XWayland has the widget window at the frame of `mode` at
  // the anchor, mapped.
  ::testing::AssertionResult settles(WidgetMode mode, int32_t ax, int32_t ay,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing::settles_on(x_, mini_, mode, ax, ay, area_, limit);
  }

  static Config paired() {
    Config c = default_config();
    c.device_token = "vant_gnome_test";
    c.tracking = true;
    return c;
  }

  TempHome home_;
  TempDir shots_;
  int shot_count_ = 0;
  XView x_;
  XView::Geometry screen_;
  WorkArea area_;
  std::unique_ptr<ChildProcess> agent_;
  std::string output_;
  unsigned long mini_ = 0;
};

// Above a maximized Wayland window that keeps the focus, out of the
// overview, at its anchor; dragged through mutter's input it stays where it
// was dropped, and there it is after a restart.
TEST_F(GnomeWidget, FloatsAboveAWaylandWindowLeavesItTheFocusAndRemembersADrag) {
  TempDir front_home;
  ChildProcess front("/usr/bin/python3", {kProbe, "window", "front app", "--maximize"}, front_home.path(),
                     session_env());
  ASSERT_TRUE(eventually([&] { return front.out().find("shown") != std::string::npos; }, std::chrono::seconds(20)))
      << front.output();
  ASSERT_TRUE(eventually([&] { return shell_windows_now()["front app"].focus; }));
  const int32_t ax = screen_.x + screen_.width - 300, ay = screen_.y + screen_.height / 2;
  const WidgetFrame dot = widget_frame(WidgetMode::dot, ax, ay, area_, 1);
  // The screen under the dot's middle before there is a dot.
  const std::string front_colour = screen_pixel(dot.x + 32, dot.y + 32);

  Config config = paired();
  config.widget_pos = WidgetPos{ax, ay};
  start_agent(config);
  ASSERT_TRUE(found_widget()) << agent_->output();
  ASSERT_TRUE(settles(WidgetMode::dot, ax, ay)) << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its page has loaded and drawn
  // On top: the dot's dark face where the front window is white.
  EXPECT_NE(screen_pixel(dot.x + 32, dot.y + 32), front_colour);
  const auto shown = shell_windows_now();
  EXPECT_TRUE(shown.at("front app").focus) << "the widget took the focus";
  // The shell lists no window that stays off the task list, as its
  // overview and dash show none.
  EXPECT_EQ(shown.count("Vantrel widget"), 0u) << "the widget is in the overview";

  // Pressed on the dot and moved 8 px (past the page's 6 px, the window
  // manager then takes over the move from where the pointer is), then by
  // (-400, +150) more, released: the dot moves with the pointer.
  const int from_x = dot.x + 32, from_y = dot.y + 32, dx = -400, dy = 150;
  const auto at = [](int x, int y) { return "abs:" + std::to_string(x) + "," + std::to_string(y); };
  std::string steps = at(from_x, from_y) + ";sleep:0.3;down:272;sleep:0.1;" + at(from_x - 8, from_y) + ";sleep:0.4";
  for (int i = 1; i <= 10; ++i) steps += ";" + at(from_x - 8 + dx * i / 10, from_y + dy * i / 10) + ";sleep:0.05";
  steps += ";sleep:0.3;up:272;sleep:0.2;" + at(screen_.x + 100, screen_.y + 300);
  probe({"input", steps});
  EXPECT_TRUE(settles(WidgetMode::dot, ax + dx, ay + dy)) << agent_->output();
  // Nothing of the dot is left where the drag began: the front window shows
  // there as just beside it (a shade darker now that the press on the dot
  // took its focus).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(screen_pixel(from_x, from_y), screen_pixel(from_x, from_y - 100));

  const Config saved = stop_agent();
  ASSERT_TRUE(saved.widget_pos) << output_;
  EXPECT_EQ(saved.widget_pos->x, ax + dx) << output_;
  EXPECT_EQ(saved.widget_pos->y, ay + dy) << output_;
  start_agent(saved);
  ASSERT_TRUE(found_widget()) << agent_->output();
  EXPECT_TRUE(settles(WidgetMode::dot, ax + dx, ay + dy)) << agent_->output();
  stop_agent();
}

// Near the bottom the panel opens upwards; folded, the bar is back at its
// place and that place is what is remembered.
TEST_F(GnomeWidget, AnUpwardPanelFoldsToTheBarAtTheBarsPlace) {
  // Unpaired: the sign-in panel opens at start, the whole of it on the
  // screen.
  const int32_t ax = screen_.x + screen_.width - 100, ay = screen_.y + screen_.height - 120;
  Config config = default_config();
  config.widget_pos = WidgetPos{ax, ay};
  start_agent(config);
  ASSERT_TRUE(found_widget()) << agent_->output();
  ASSERT_TRUE(widget_frame(WidgetMode::panel, ax, ay, area_, 1).up);
  ASSERT_TRUE(settles(WidgetMode::panel, ax, ay)) << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its page listens

  // The bar's mark, at the bottom of the upward panel.
  const WidgetFrame panel = widget_frame(WidgetMode::panel, ax, ay, area_, 1);
  const int mark_x = panel.x + (nearest_pixel(panel.width) - 441) / 2 + 32;
  const int mark_y = panel.y + nearest_pixel(panel.height) - 80 + 40;
  probe({"input", "abs:" + std::to_string(mark_x) + "," + std::to_string(mark_y) + ";sleep:0.3;click:272;sleep:0.2;abs:" +
                      std::to_string(screen_.x + 100) + "," + std::to_string(screen_.y + 300)});
  EXPECT_TRUE(settles(WidgetMode::pill, ax, ay)) << agent_->output();
  const Config saved = stop_agent();
  ASSERT_TRUE(saved.widget_pos) << output_;
  EXPECT_EQ(saved.widget_pos->x, ax) << output_;
  EXPECT_EQ(saved.widget_pos->y, ay) << output_;
}

// The tray of the session (the AppIndicator extension): the panel opened
// from it, hidden and shown again from it, is the dot at its place.
TEST_F(GnomeWidget, HiddenAndShownFromTheShellsTrayItIsTheDotAtItsPlace) {
  const int32_t ax = screen_.x + screen_.width - 300, ay = screen_.y + screen_.height / 2;
  Config config = paired();
  config.widget_pos = WidgetPos{ax, ay};
  start_agent(config);
  ASSERT_TRUE(found_widget() && settles(WidgetMode::dot, ax, ay)) << agent_->output();
  // The item of this program: the shell lists the one of the program the
  // test before ended a moment longer.
  const std::string of = std::to_string(agent_->pid());
  ASSERT_TRUE(eventually([&] { return tray_probe({"--of", of, "items"}, {}).value_or("") != ""; },
                         std::chrono::seconds(20)))
      << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its page listens
  std::string failure;
  ASSERT_TRUE(tray_probe({"--of", of, "click", "Open Vantrel"}, {}, &failure)) << failure << agent_->output();
  ASSERT_TRUE(settles(WidgetMode::panel, ax, ay)) << agent_->output();
  ASSERT_TRUE(tray_probe({"--of", of, "click", "Hide floating widget"}, {}, &failure)) << failure;
  ASSERT_TRUE(eventually([&] { return x_.map_state(mini_) != XView::kViewable; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(tray_probe({"--of", of, "click", "Show floating widget"}, {}, &failure)) << failure;
  EXPECT_TRUE(settles(WidgetMode::dot, ax, ay)) << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(settles(WidgetMode::dot, ax, ay, std::chrono::milliseconds(0))) << agent_->output();
  stop_agent();
  EXPECT_EQ(output_.find("CRITICAL"), std::string::npos) << output_;
  EXPECT_NE(output_.find("tray: a status-notifier host is on the session bus"), std::string::npos) << output_;
}

// The session bus answers the indicator library late (a busy machine at
// login): the library loses its race with its own connection. The shell's
// tray drops an item it can't read at once, so the program tells it of the
// item only once the item is served; the icon's menu is there and stays,
// and no GLib assertion shows.
TEST_F(GnomeWidget, UnderALateSessionBusTheShellsTrayHasTheIconAndItsMenu) {
  start_agent(paired(), {{"LD_PRELOAD", VANTREL_LATE_SESSION_BUS}});
  const std::string of = std::to_string(agent_->pid());
  const auto menu_has_hide = [&] {
    return tray_probe({"--of", of, "menu"}, {}).value_or("").find("Hide floating widget") != std::string::npos;
  };
  ASSERT_TRUE(eventually(menu_has_hide, std::chrono::seconds(20))) << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a dropped item is gone by then
  EXPECT_TRUE(menu_has_hide()) << agent_->output();
  stop_agent();
  EXPECT_EQ(output_.find("CRITICAL"), std::string::npos) << output_;
  EXPECT_NE(output_.find("tray: the indicator library looked for the status-notifier host before it had its bus "
                         "connection"),
            std::string::npos)
      << output_;
}

// On GDK's Wayland backend (a session without XWayland) the program can
// neither place the widget nor learn where it is: nothing is remembered
// from a position it was never told.
TEST_F(GnomeWidget, OnWaylandNoPlaceIsRememberedFromAPositionNobodyTold) {
  const int32_t ax = screen_.x + screen_.width - 300, ay = screen_.y + screen_.height / 2;
  Config config = paired();
  config.widget_pos = WidgetPos{ax, ay};
  start_agent(config, {{"GDK_BACKEND", "wayland"}});
  ASSERT_TRUE(eventually([&] { return shell_windows_now().count("Vantrel widget") == 1; }, std::chrono::seconds(30)))
      << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Config saved = stop_agent();
  ASSERT_TRUE(saved.widget_pos) << output_;
  EXPECT_EQ(saved.widget_pos->x, ax) << output_;
  EXPECT_EQ(saved.widget_pos->y, ay) << output_;
  EXPECT_EQ(output_.find("CRITICAL"), std::string::npos) << output_;
}

// Debian's GNOME without the AppIndicator extension has no tray host: the
// program says so, shows no assertion failures, and its widget (with the
// tray's actions in its panel) comes up by itself and with every launch.
TEST_F(GnomeWidget, WithoutATrayHostTheWidgetOffersTheTraysActions) {
  ASSERT_NE(extension(false).find("true"), std::string::npos);
  // On again at the end, whatever happens: the session is the program's.
  struct BackOn {
    ~BackOn() { EXPECT_NE(extension(true).find("true"), std::string::npos); }
  } back_on;
  ASSERT_TRUE(eventually([&] { return tray_probe({"has-host"}, {}).value_or("") == "no\n"; }, std::chrono::seconds(20)));

  for (const char* backend : {"", "wayland"}) {
    const int32_t ax = screen_.x + screen_.width - 300, ay = screen_.y + screen_.height / 2;
    Config config = paired();
    config.widget_pos = WidgetPos{ax, ay};
    std::map<std::string, std::string> env;
    if (*backend) env["GDK_BACKEND"] = backend;
    start_agent(config, env);
    // (On Wayland only the shell knows the window.)
    if (*backend)
      ASSERT_TRUE(eventually([&] { return shell_windows_now().count("Vantrel widget") == 1; }, std::chrono::seconds(30)))
          << agent_->output();
    else
      ASSERT_TRUE(found_widget() && settles(WidgetMode::dot, ax, ay)) << agent_->output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!*backend) {
      // A second launch, as from the application grid, surfaces the widget
      // as its panel.
      ChildProcess second(VANTREL_AGENT_BINARY, {}, home_.path(), session_env());
      const auto ended = second.wait(std::chrono::seconds(20));
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->exit_status, 0);
      EXPECT_TRUE(settles(WidgetMode::panel, ax, ay)) << agent_->output();
    }
    stop_agent();
    EXPECT_EQ(output_.find("CRITICAL"), std::string::npos) << backend << ": " << output_;
    EXPECT_NE(output_.find("tray: no status-notifier host on the session bus"), std::string::npos)
        << backend << ": " << output_;
    EXPECT_NE(output_.find("gnome-shell-extension-appindicator"), std::string::npos) << output_;
  }

}

}  // namespace
}  // namespace vantrel
