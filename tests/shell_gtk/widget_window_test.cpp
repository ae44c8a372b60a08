// vantrel-agent's floating widget as the X server shows it: every mode
// switch settles on its frame (read back from the server once the window
// manager has answered), smaller frames included, and a widget dragged
// mostly past the screen's edge still opens inside the screen; hidden and
// shown again from the tray it is the dot at its place, whatever it was; a
// move through the window manager is the user's place; a change of the
// monitors places it again inside one that is left.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "core/settings.h"
#include "shell/widget.h"
#include "shell_gtk/widget_frames.h"
#include "shell_gtk/x_view.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/own_display.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/tray_session.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::OwnDisplay;
using testing::ScopedEnv;
using testing::read_file;
using testing::TempHome;
using testing::tray_probe;
using testing::TraySession;
using testing::XView;

class WidgetWindow : public ::testing::Test {
 protected:
  WidgetWindow() {
    const XView::Geometry s = x_.work_area();
    screen_ = s;
    area_ = WorkArea{s.x, s.y, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height)};
    // The pointer away from every widget frame: a hovered bar stays open.
    x_.warp_pointer(s.x + 2, s.y + s.height - 2);
  }

  // Waits (with a deadline) until the widget window has the frame of `mode`
  // at the anchor, as the X server reports it.
  ::testing::AssertionResult settles(WidgetMode mode, int32_t ax, int32_t ay,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing::settles_on(x_, mini_, mode, ax, ay, area_, limit);
  }

  void click(int x, int y) {
    ChildProcess xdotool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                         home_.path());
    ASSERT_TRUE(xdotool.wait(std::chrono::seconds(10)));
  }

  // The user presses at (x, y), moves the pointer a little (the page hands
  // the window to the window manager to drag), on to (to_x, to_y), and
  // lets go. Where the window manager left the window, once it has done
  // so; none when it never moved.
  std::optional<XView::Geometry> drag(int x, int y, int to_x, int to_y) {
    const std::optional<XView::Geometry> before = x_.geometry(mini_);
    const auto xdotool = [&](const std::vector<std::string>& args) {
      ChildProcess run("/usr/bin/xdotool", args, home_.path());
      return run.wait(std::chrono::seconds(10)).has_value();
    };
    if (!xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"})) return std::nullopt;
    xdotool({"mousemove", std::to_string(x + 10), std::to_string(y + 4)});
    // The window manager has taken the drag once a move of the pointer
    // moves the window.
    bool taken = false;
    for (int step = 1; step <= 20 && !taken; ++step) {
      xdotool({"mousemove", std::to_string(x + 10 + step), std::to_string(y + 4)});
      taken = eventually([&] { return x_.geometry(mini_) != before; }, std::chrono::milliseconds(250));
    }
    const int steps = 8;
    for (int step = 1; step <= steps; ++step)
      xdotool({"mousemove", std::to_string(x + (to_x - x) * step / steps), std::to_string(y + (to_y - y) * step / steps)});
    xdotool({"mouseup", "1"});
    if (!taken) return std::nullopt;
    return settled();
  }

  // Where the widget window is once the window manager has done with it:
  // the same place twice, half a second apart.
  std::optional<XView::Geometry> settled() {
    std::optional<XView::Geometry> last = x_.geometry(mini_);
    eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          const std::optional<XView::Geometry> now = x_.geometry(mini_);
          const bool same = now == last;
          last = now;
          return same;
        },
        std::chrono::seconds(10));
    return last;
  }

  // A click on the bar's mark (its left end) in the frame of `mode`, once
  // more when the page was not listening yet (the frame stayed).
  void click_mark(WidgetMode mode, int32_t ax, int32_t ay) {
    const WidgetFrame f = widget_frame(mode, ax, ay, area_, 1);
    const int bar_left = f.x + (nearest_pixel(f.width) - 441) / 2;
    const std::optional<XView::Geometry> before = x_.geometry(mini_);
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(bar_left + 18 + 14, f.y + 8 + 32);
      x_.warp_pointer(screen_.x + 2, screen_.y + screen_.height - 2);
      if (eventually([&] { return x_.geometry(mini_) != before; }, std::chrono::seconds(5))) return;
    }
  }

  TempHome home_;
  XView x_;
  XView::Geometry screen_;
  WorkArea area_;
  unsigned long mini_ = 0;
};

TEST_F(WidgetWindow, EverySwitchSettlesOnItsFrameAndTheBarOpensInsideTheScreen) {
  // Unpaired: the widget opens as the sign-in panel at start. The anchor
  // leaves room for the whole panel below it.
  const int32_t ax = screen_.x + screen_.width * 3 / 4, ay = screen_.y + screen_.height / 10;
  Config config = default_config();
  config.widget_pos = WidgetPos{ax, ay};
  home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home_.path());
  ASSERT_TRUE(eventually([&] { return (mini_ = x_.find("Vantrel widget")) != 0; }, std::chrono::seconds(20)))
      << agent.output();
  ASSERT_TRUE(settles(WidgetMode::panel, ax, ay)) << agent.output();
  // Its page loads meanwhile; a click before that finds nothing to press.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The bar's mark folds one level: the panel to the bar, the bar to the
  // dot; the window shrinks with each.
  click_mark(WidgetMode::panel, ax, ay);
  EXPECT_TRUE(settles(WidgetMode::pill, ax, ay));
  click_mark(WidgetMode::pill, ax, ay);
  EXPECT_TRUE(settles(WidgetMode::dot, ax, ay));

  // A second launch surfaces the widget: the dot at its place, then the
  // panel. Another window taking the focus folds it to the bar again.
  {
    ChildProcess second(VANTREL_AGENT_BINARY, {}, home_.path());
    const auto ended = second.wait(std::chrono::seconds(15));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 0);
  }
  EXPECT_TRUE(settles(WidgetMode::panel, ax, ay));
  x_.activate(x_.make_window("another application"));
  EXPECT_TRUE(settles(WidgetMode::pill, ax, ay));
  click_mark(WidgetMode::pill, ax, ay);
  ASSERT_TRUE(settles(WidgetMode::dot, ax, ay));

  // Dragged by the user until most of the dot lies past the right edge:
  // its centre is off the screen, yet the bar it opens into stays inside
  // the screen.
  const int right = screen_.x + screen_.width;
  const WidgetFrame dot = widget_frame(WidgetMode::dot, ax, ay, area_, 1);
  const std::optional<XView::Geometry> dragged = drag(dot.x + 12, dot.y + 32, right - 8, dot.y + 232);
  ASSERT_TRUE(dragged);
  EXPECT_GT(dragged->x + 32, right) << "the dot's centre past the edge";
  const int32_t dx = dragged->x, dy = dragged->y;
  click(dx + 16, dy + 32);
  EXPECT_TRUE(settles(WidgetMode::pill, dx + 64, dy));
  x_.warp_pointer(screen_.x + 2, screen_.y + screen_.height - 2);

  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << agent.output();
  EXPECT_EQ(ended->exit_status, 0) << agent.output();
  // The remembered place is the bar's corner, on the screen.
  const auto saved = parse_config(read_file(home_.data_dir() / "config.json"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->widget_pos);
  EXPECT_LE(saved->widget_pos->x, right);
  EXPECT_GE(saved->widget_pos->x, screen_.x + 64);
  EXPECT_EQ(saved->widget_pos->y, dy);
}

// The panel open upwards (unpaired: the sign-in panel at start), hidden
// and shown again from the tray: the dot at its remembered place, settled.
// The panel folds to the bar on the blur of its hiding; that switch must
// not be made once the widget is shown again.
TEST_F(WidgetWindow, HiddenAndShownFromTheTrayItIsTheDotAtItsPlace) {
  TraySession tray(true);
  ASSERT_TRUE(tray.ready()) << tray.problem();
  const int32_t ax = screen_.x + screen_.width * 3 / 4, ay = screen_.y + screen_.height - 200;
  Config config = default_config();
  config.widget_pos = WidgetPos{ax, ay};
  home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home_.path(), tray.env());
  ASSERT_TRUE(eventually([&] { return (mini_ = x_.find("Vantrel widget")) != 0; }, std::chrono::seconds(20)))
      << agent.output();
  ASSERT_TRUE(settles(WidgetMode::panel, ax, ay)) << agent.output();
  ASSERT_TRUE(widget_frame(WidgetMode::panel, ax, ay, area_, 1).up);
  ASSERT_TRUE(eventually([&] { return tray_probe({"items"}, tray.env()).value_or("") != ""; })) << agent.output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the page has loaded and listens

  std::string failure;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tray_probe({"click", "Hide floating widget"}, tray.env(), &failure)) << failure;
    ASSERT_TRUE(eventually([&] { return x_.map_state(mini_) != XView::kViewable; })) << agent.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(tray_probe({"click", "Show floating widget"}, tray.env(), &failure)) << failure;
    EXPECT_TRUE(settles(WidgetMode::dot, ax, ay)) << "round " << round << agent.output();
    // And it stays so (what the page asked for while hidden came after
    // the show).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(settles(WidgetMode::dot, ax, ay, std::chrono::milliseconds(0))) << "round " << round;
    // Once more from the bar: the dot's click opens it.
    if (round == 0) {
      const WidgetFrame dot = widget_frame(WidgetMode::dot, ax, ay, area_, 1);
      click(dot.x + 32, dot.y + 32);
      ASSERT_TRUE(settles(WidgetMode::pill, ax, ay)) << agent.output();
      x_.warp_pointer(dot.x - 300, dot.y - 300);
    }
  }
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait(std::chrono::seconds(15)));
}

// A move the user makes through the window manager instead of the page
// is the user's place all the same: the next click opens the bar there, and
// the place is remembered.
TEST_F(WidgetWindow, AMoveThroughTheWindowManagerIsTheUsersPlace) {
  const auto text = [](int v) { return std::to_string(v); };
  struct Move {
    const char* how;
    // Moves the window whose frame is `from` by (dx, dy).
    std::function<void(const XView::Geometry& from, int dx, int dy)> move;
  };
  const Move moves[] = {
      {"openbox's own move: Alt and a drag",
       [&](const XView::Geometry& from, int dx, int dy) {
         const int x = from.x + 32, y = from.y + 32;
         std::vector<std::string> args{"keydown", "alt", "mousemove", text(x), text(y), "mousedown", "1"};
         for (int step = 1; step <= 10; ++step) {
           for (const std::string& a :
                {std::string("sleep"), std::string("0.05"), std::string("mousemove"), text(x + dx * step / 10),
                 text(y + dy * step / 10)})
             args.push_back(a);
         }
         for (const char* a : {"sleep", "0.2", "mouseup", "1", "keyup", "alt"}) args.push_back(a);
         ChildProcess xdotool("/usr/bin/xdotool", args, home_.path());
         ASSERT_TRUE(xdotool.wait(std::chrono::seconds(20)));
       }},
      {"a pager's move", [&](const XView::Geometry& from, int dx, int dy) {
         x_.move_as_pager(mini_, from.x + dx, from.y + dy);
       }},
  };
  const int32_t ax = screen_.x + screen_.width - 20, ay = screen_.y + screen_.height - 120;
  for (const Move& m : moves) {
    SCOPED_TRACE(m.how);
    Config config = default_config();
    config.device_token = "dev-tok";  // signed in: the dot at start
    config.widget_pos = WidgetPos{ax, ay};
    home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
    ChildProcess agent(VANTREL_AGENT_BINARY, {}, home_.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
    ASSERT_TRUE(eventually([&] { return (mini_ = x_.find("Vantrel widget")) != 0; }, std::chrono::seconds(20)))
        << agent.output();
    ASSERT_TRUE(settles(WidgetMode::dot, ax, ay)) << agent.output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the page has loaded and listens

    const XView::Geometry from = *x_.geometry(mini_);
    m.move(from, -screen_.width / 2, -screen_.height / 2);
    ASSERT_TRUE(eventually([&] { return x_.geometry(mini_) != from; })) << "the window manager moved nothing";
    const std::optional<XView::Geometry> moved = settled();
    ASSERT_TRUE(moved);
    click(moved->x + 32, moved->y + 32);
    EXPECT_TRUE(settles(WidgetMode::pill, moved->x + 64, moved->y)) << "the bar opens where the dot was moved" << agent.output();
    x_.warp_pointer(screen_.x + 2, screen_.y + screen_.height - 2);

    agent.send_signal(SIGTERM);
    const auto ended = agent.wait(std::chrono::seconds(15));
    ASSERT_TRUE(ended) << agent.output();
    const auto saved = parse_config(read_file(home_.data_dir() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->widget_pos, (WidgetPos{moved->x + 64, moved->y}));
  }
}

// The session bus answers the indicator library late (a busy machine at
// login): the library finds the tray host already there before it has its
// own connection. The icon and its menu are on the host all the same.
TEST(TrayUnderALateSessionBus, TheIconReachesAHostThatWasThereFirst) {
  TraySession tray(true);
  ASSERT_TRUE(tray.ready()) << tray.problem();
  TempHome home;
  std::map<std::string, std::string> env = tray.env();
  env["LD_PRELOAD"] = VANTREL_LATE_SESSION_BUS;
  env["VANTREL_NO_AUTO_UPDATE"] = "1";
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path(), env);
  EXPECT_TRUE(eventually([&] { return tray_probe({"items"}, tray.env()).value_or("") != ""; }, std::chrono::seconds(20)))
      << agent.output();
  EXPECT_TRUE(eventually([&] {
    return tray_probe({"menu"}, tray.env()).value_or("").find("Hide floating widget") != std::string::npos;
  })) << tray_probe({"menu"}, tray.env()).value_or("no menu");
  agent.send_signal(SIGTERM);
  ASSERT_TRUE(agent.wait(std::chrono::seconds(15)));
  // The library's lost race is the program's log line, not GIO's assertion.
  EXPECT_EQ(agent.output().find("CRITICAL"), std::string::npos) << agent.output();
  EXPECT_NE(agent.output().find("tray: the indicator library looked for the status-notifier host before it had its bus "
                                "connection"),
            std::string::npos)
      << agent.output();
}

// Under a window manager that maps the window into a frame at the screen's
// corner and moves the frame to its place only later (openbox does so, and
// under load the wait is long), the dot's place stays the user's: the window
// is told it sits at the corner meanwhile, and that is no drag.
TEST(WidgetUnderALateWindowManager, TheFramesCornerIsNeverTheDotsPlace) {
  OwnDisplay own(1600, 900, VANTREL_LATE_FRAME_WM, {"1500"});
  ASSERT_EQ(own.problem(), "");
  ScopedEnv display("DISPLAY", own.display());
  XView x;
  const WorkArea area{0, 0, 1600, 900};
  TempHome home;
  // Signed in: the widget stays the dot at start.
  const int32_t ax = 805, ay = 0;
  Config config = default_config();
  config.device_token = "dev-tok";
  config.widget_pos = WidgetPos{ax, ay};
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  const std::map<std::string, std::string> env{{"DISPLAY", own.display()}, {"VANTREL_NO_AUTO_UPDATE", "1"}};
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path(), env);
  unsigned long mini = 0;
  ASSERT_TRUE(eventually([&] { return (mini = x.find("Vantrel widget")) != 0; }, std::chrono::seconds(20)))
      << agent.output();
  ASSERT_TRUE(testing::settles_on(x, mini, WidgetMode::dot, ax, ay, area, std::chrono::seconds(20))) << agent.output();

  // A second launch surfaces the widget: the dot, then the panel from the
  // dot's corner.
  {
    ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path(), env);
    const auto ended = second.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 0) << ended->err;
  }
  EXPECT_TRUE(testing::settles_on(x, mini, WidgetMode::panel, ax, ay, area, std::chrono::seconds(20)))
      << agent.output();

  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << agent.output();
  EXPECT_EQ(ended->exit_status, 0) << agent.output();
  const auto saved = parse_config(read_file(home.data_dir() / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->widget_pos, (WidgetPos{ax, ay}));
}

// The monitors change under the widget (a laptop leaves its dock: the
// screen becomes its own smaller one): the dot at the right edge of the big
// monitor, on a part of the screen that is gone now, is placed again by the
// rule it starts by, inside the monitor that is left; docked again, it is at
// the user's place again, which the window manager's pushes never replaced.
TEST(WidgetOnChangingMonitors, ADotOnAPartOfTheScreenThatIsGoneIsPlacedInsideTheMonitorLeft) {
  OwnDisplay own(1920, 1080, "/usr/bin/openbox", {"--startup", "/bin/echo ready"});
  ASSERT_EQ(own.problem(), "");
  ScopedEnv display("DISPLAY", own.display());
  TempHome home;
  const std::map<std::string, std::string> env{{"DISPLAY", own.display()}, {"VANTREL_NO_AUTO_UPDATE", "1"}};
  const auto xrandr = [&](const std::vector<std::string>& args) {
    ChildProcess run("/usr/bin/xrandr", args, home.path(), env);
    const auto ended = run.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended && ended->exit_status == 0) << run.output();
  };
  xrandr({"--newmode", "1280x1024", "108", "1280", "1328", "1440", "1688", "1024", "1025", "1028", "1066"});
  xrandr({"--addmode", "screen", "1280x1024"});
  const WorkArea docked{0, 0, 1920, 1080}, undocked{0, 0, 1280, 1024};
  XView x;
  const int32_t ax = 1920, ay = 300;  // at the right edge
  Config config = default_config();
  config.device_token = "dev-tok";  // signed in: the dot at start
  config.widget_pos = WidgetPos{ax, ay};
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path(), env);
  unsigned long mini = 0;
  ASSERT_TRUE(eventually([&] { return (mini = x.find("Vantrel widget")) != 0; }, std::chrono::seconds(20)))
      << agent.output();
  ASSERT_TRUE(testing::settles_on(x, mini, WidgetMode::dot, ax, ay, docked, std::chrono::seconds(20)))
      << agent.output();

  xrandr({"--output", "screen", "--mode", "1280x1024", "--fb", "1280x1024"});
  EXPECT_TRUE(testing::settles_on(x, mini, WidgetMode::dot, 1280 - 20, 1024 - 120, undocked, std::chrono::seconds(20)))
      << "in the default corner of the monitor left" << agent.output();
  xrandr({"--output", "screen", "--mode", "1920x1080", "--fb", "1920x1080"});
  EXPECT_TRUE(testing::settles_on(x, mini, WidgetMode::dot, ax, ay, docked, std::chrono::seconds(20)))
      << "back at the user's place" << agent.output();

  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << agent.output();
  const auto saved = parse_config(read_file(home.data_dir() / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->widget_pos, (WidgetPos{ax, ay}));
}

}  // namespace
}  // namespace vantrel
