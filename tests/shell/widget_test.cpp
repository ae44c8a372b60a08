// The floating widget's geometry, showing and switching it on the fake
// shell, the window-event handler and the main window on demand.
#include "shell/widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "shell/commands/dispatcher.h"
#include "shell/fake/fake_shell.h"

namespace vantrel {
namespace {

TEST(WidgetFrame, Table) {
  struct Case {
    const char* what;
    WidgetMode mode;
    int32_t ax, ay;
    WorkArea area;
    double scale;
    WidgetFrame want;
  };
  const WorkArea hd{0, 0, 1920, 1080};
  const Case cases[] = {
      {"first start, scale 2", WidgetMode::dot, 2840, 1560, {0, 50, 2880, 1750}, 2, {64, 64, 2712, 1560, false}},
      {"pill", WidgetMode::pill, 1900, 100, hd, 1, {457, 80, 1443, 100, false}},
      {"pill at scale 2", WidgetMode::pill, 3000, 200, {0, 0, 3840, 2160}, 2, {457, 80, 2086, 200, false}},
      {"dot kept inside the area", WidgetMode::dot, 1940, 1070, hd, 1, {64, 64, 1856, 1016, false}},
      {"dot on a narrow area keeps 64", WidgetMode::dot, 30, 0, {0, 0, 30, 30}, 1, {64, 64, 0, 0, false}},
      {"panel hangs down", WidgetMode::panel, 1900, 100, hd, 1, {547, 980, 1373, 100, false}},
      {"panel opens up", WidgetMode::panel, 1500, 900, hd, 1, {547, 980, 998, 0, true}},
      {"panel on a short screen", WidgetMode::panel, 1260, 300, {0, 0, 1280, 600}, 1, {547, 380, 733, 0, true}},
      {"panel never below 64", WidgetMode::panel, 1260, 0, {0, 0, 1280, 40}, 1, {547, 64, 733, 0, true}},
      {"activity", WidgetMode::activity, 2500, 100, {0, 0, 2560, 1440}, 1, {1153, 1088, 1407, 100, false}},
      {"activity clamped to the area", WidgetMode::activity, 1900, 100, hd, 1, {1153, 980, 767, 100, false}},
      {"panel at scale 2 opening up", WidgetMode::panel, 3000, 1900, {0, 0, 3840, 2160}, 2,
       {547, 980, 1996, 100, true}},
  };
  for (const Case& c : cases) {
    const WidgetFrame f = widget_frame(c.mode, c.ax, c.ay, c.area, c.scale);
    EXPECT_EQ(f.width, c.want.width) << c.what;
    EXPECT_EQ(f.height, c.want.height) << c.what;
    EXPECT_EQ(f.x, c.want.x) << c.what;
    EXPECT_EQ(f.y, c.want.y) << c.what;
    EXPECT_EQ(f.up, c.want.up) << c.what;
  }
}

TEST(WidgetFrame, NearestPixel) {
  EXPECT_EQ(nearest_pixel(2.5), 3);
  EXPECT_EQ(nearest_pixel(-2.5), -3);
  EXPECT_EQ(nearest_pixel(2.49), 2);
  EXPECT_EQ(nearest_pixel(std::nan("")), 0);
  EXPECT_EQ(nearest_pixel(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(nearest_pixel(-1e20), std::numeric_limits<int32_t>::min());
}

struct WidgetOnFakeShell : ::testing::Test {
  FakeShell shell;
  WidgetHandles h{std::make_shared<SharedConfig>(default_config()), std::make_shared<SharedWidget>()};
  AppHandle& app = *shell.handle();

  WidgetOnFakeShell() {
    shell_windows(app)->on_window_event([this](const WindowEvent& e) { return on_window_event(app, h, e); });
  }
  Rect mini() const { return shell.window("mini")->geometry; }
  std::optional<WidgetPos> remembered() const { return h.config->lock()->widget_pos; }
};

TEST_F(WidgetOnFakeShell, ShowsTheDotAtTheRememberedOrDefaultAnchor) {
  struct Case {
    const char* what;
    std::optional<WidgetPos> pos;
    Rect want;
  };
  const Case cases[] = {
      {"no anchor: 20 left of the right edge, 120 above the bottom", std::nullopt, {1836, 960, 64, 64}},
      {"remembered", WidgetPos{1000, 300}, {936, 300, 64, 64}},
      {"8 px right of the area still counts, kept inside", WidgetPos{1928, 300}, {1856, 300, 64, 64}},
      {"9 px right falls back to the default", WidgetPos{1929, 300}, {1836, 960, 64, 64}},
      {"on the second monitor", WidgetPos{2500, 1300}, {2436, 1300, 64, 64}},
  };
  shell.set_monitors({{{0, 0, 1920, 1080}, 1, true}, {{1920, 1200, 1280, 1024}, 1, false}});
  for (const Case& c : cases) {
    h.config->lock()->widget_pos = c.pos;
    *h.widget->lock() = WidgetState{WidgetMode::panel, true};
    show_widget(app, h);
    const Rect g = mini();
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.what;
    EXPECT_TRUE(shell.window("mini")->visible);
    EXPECT_EQ(h.widget->lock()->mode, WidgetMode::dot);
    EXPECT_FALSE(h.widget->lock()->up);
  }
  // Each show tells the page it is the dot again, whatever it drew.
  const auto events = shell.emitted();
  ASSERT_EQ(events.size(), std::size(cases));
  for (const auto& e : events) EXPECT_EQ(e, std::make_pair(std::string("widget-mode"), std::string(R"({"mode":"dot","up":false})")));
}

TEST_F(WidgetOnFakeShell, ScaledMonitorPlacesInPhysicalPixels) {
  // Work area (0, 50, 2880, 1750) physical at scale 2.
  shell.set_monitors({{{0, 25, 1440, 875}, 2, true}});
  shell.set_geometry("mini", {1300, 700, 64, 64});
  show_widget(app, h);
  const Rect g = mini();
  EXPECT_EQ(g.x, 2712 / 2);
  EXPECT_EQ(g.y, 1560 / 2);
  EXPECT_EQ(g.width, 64);
  // The default anchor is the widget's, physical; the program's own
  // placement is no place the user chose.
  EXPECT_EQ(h.widget->lock()->anchor, (WidgetPos{2840, 1560}));
  EXPECT_EQ(remembered(), std::nullopt);
  // Dragged: the drag's end gives the new anchor, physical.
  shell.drag("mini", 1000, 400);
  EXPECT_EQ(remembered(), (WidgetPos{2128, 800}));
}

TEST_F(WidgetOnFakeShell, SwitchesModesAndReturnsToTheBar) {
  h.config->lock()->widget_pos = WidgetPos{1500, 960};
  show_widget(app, h);
  EXPECT_EQ(apply_widget_mode(app, h, "pill"), "down");
  EXPECT_EQ(mini().x, 1043);
  EXPECT_EQ(mini().y, 960);
  EXPECT_EQ(mini().width, 457);
  EXPECT_EQ(remembered(), (WidgetPos{1500, 960}));

  // Little room below the bar: the panel opens upwards, its bottom on the bar's.
  EXPECT_EQ(apply_widget_mode(app, h, "panel"), "up");
  EXPECT_EQ(mini().x, 1500 + 45 - 547);
  EXPECT_EQ(mini().y, 960 + 80 - 980);
  EXPECT_EQ(mini().height, 980);
  EXPECT_TRUE(h.widget->lock()->up);
  EXPECT_EQ(remembered(), (WidgetPos{1500, 960})) << "the panel's frame is no anchor";

  // Back to the bar: where it was before the panel opened, and the anchor
  // does not drift by the panel's width although the move is reported
  // while the window still has the panel's size.
  EXPECT_EQ(apply_widget_mode(app, h, "pill"), "down");
  EXPECT_EQ(mini().x, 1043);
  EXPECT_EQ(mini().y, 960);
  EXPECT_EQ(mini().height, 80);
  EXPECT_EQ(remembered(), (WidgetPos{1500, 960}));

  const auto events = shell.emitted();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].second, R"({"mode":"dot","up":false})");  // shown
  EXPECT_EQ(events[1], std::make_pair(std::string("widget-mode"), std::string(R"({"mode":"pill","up":false})")));
  EXPECT_EQ(events[2].second, R"({"mode":"panel","up":true})");
  EXPECT_EQ(events[3].second, R"({"mode":"pill","up":false})");
}

// A widget dragged partly past an edge, onto the seam of two monitors or
// onto a panel outside every work area is still confined by the monitor it
// overlaps most, else the nearest one.
TEST_F(WidgetOnFakeShell, NearAnEdgeTheWorkAreaIsThatOfTheMonitorOverlappedMostOrTheNearest) {
  const std::vector<MonitorInfo> one{{{0, 0, 1920, 1080}, 1, true}};
  const std::vector<MonitorInfo> two{{{0, 0, 1920, 1080}, 1, true}, {{1920, 0, 1280, 1024}, 1, false}};
  const std::vector<MonitorInfo> docked{{{0, 0, 1920, 1040}, 1, true}};
  struct Case {
    const char* what;
    std::vector<MonitorInfo> monitors;
    Rect dot;
    const char* mode;
    const char* answer;
    Rect want;
  };
  const Case cases[] = {
      {"half past the right edge", one, {1900, 500, 64, 64}, "panel", "down", {1373, 500, 547, 580}},
      {"half past the bottom edge", one, {1500, 1050, 64, 64}, "activity", "up", {759, 0, 1153, 1080}},
      {"more on the second monitor", two, {1900, 500, 64, 64}, "panel", "up", {1920, 0, 547, 580}},
      {"on the panel below the work area", docked, {1000, 1050, 64, 64}, "pill", "down", {607, 960, 457, 80}},
      {"past every edge", one, {2500, -400, 64, 64}, "pill", "down", {1463, 0, 457, 80}},
  };
  for (const Case& c : cases) {
    shell.set_monitors(c.monitors);
    shell.set_geometry("mini", c.dot);
    *h.widget->lock() = WidgetState{WidgetMode::dot, false};
    EXPECT_EQ(apply_widget_mode(app, h, c.mode), c.answer) << c.what;
    const Rect g = mini();
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.what;
  }
  EXPECT_FALSE(current_monitor({}, {0, 0, 64, 64}));
}

// The bar's window takes the height the page needs for the alert or the
// question under the bar, below the bar's corner, as far as the work area
// has room; the corner, and so every later frame, stays where it was.
TEST_F(WidgetOnFakeShell, TheBarsWindowGrowsDownToWhatShowsUnderTheBar) {
  const auto content = [&](int height) {
    shell.fire_window_event(WindowEvent{WindowEventKind::content_resized, "mini", 0, 0, 0, height});
  };
  const auto size = [&] { return std::make_pair(mini().width, mini().height); };
  const auto place = [&] { return std::make_pair(mini().x, mini().y); };
  h.config->lock()->widget_pos = WidgetPos{1500, 300};
  show_widget(app, h);
  content(130);  // said while a dot: remembered only
  EXPECT_EQ(size(), std::make_pair(64, 64));
  apply_widget_mode(app, h, "pill");
  EXPECT_EQ(size(), std::make_pair(457, 130));
  content(0);
  EXPECT_EQ(size(), std::make_pair(457, 80));
  content(126);
  EXPECT_EQ(place(), std::make_pair(1043, 300));
  EXPECT_EQ(size(), std::make_pair(457, 126));
  EXPECT_EQ(remembered(), (WidgetPos{1500, 300}));
  // The panel opens from the same corner as from a plain bar.
  apply_widget_mode(app, h, "panel");
  EXPECT_EQ(place(), std::make_pair(1500 + 45 - 547, 300));
  content(0);
  EXPECT_EQ(size(), std::make_pair(547, 780)) << "the panel's size is the mode's alone";

  // At the bottom of the work area the bar keeps its place and its height.
  h.config->lock()->widget_pos = WidgetPos{1500, 1000};
  show_widget(app, h);
  apply_widget_mode(app, h, "pill");
  content(130);
  EXPECT_EQ(place(), std::make_pair(1043, 1000));
  EXPECT_EQ(size(), std::make_pair(457, 80));
}

TEST_F(WidgetOnFakeShell, PanelTakesTheFocusActivityDoesNot) {
  show_widget(app, h);
  const int shown = shell.windows_shown()["mini"];
  EXPECT_EQ(apply_widget_mode(app, h, "activity"), "up");
  EXPECT_EQ(mini().width, 1153);
  EXPECT_EQ(shell.windows_shown()["mini"], shown);
  apply_widget_mode(app, h, "panel");
  EXPECT_EQ(shell.windows_shown()["mini"], shown + 1);
}

TEST_F(WidgetOnFakeShell, UnknownModeOrNoWindowChangesNothing) {
  show_widget(app, h);
  const Rect before = mini();
  for (const char* name : {"Panel", "", "bar", "panel "}) {
    EXPECT_EQ(apply_widget_mode(app, h, name), "down") << name;
  }
  EXPECT_EQ(mini().x, before.x);
  EXPECT_EQ(h.widget->lock()->mode, WidgetMode::dot);
  EXPECT_EQ(shell.emitted().size(), 1u);  // the show's own

  shell.remove_window("mini");
  EXPECT_EQ(apply_widget_mode(app, h, "panel"), "down");
  show_widget(app, h);  // nothing to show
  EXPECT_EQ(h.widget->lock()->mode, WidgetMode::dot);
  EXPECT_EQ(shell.emitted().size(), 1u);
}

TEST_F(WidgetOnFakeShell, DragIsRememberedOnlyAsABar) {
  show_widget(app, h);
  ASSERT_TRUE(shell.drag("mini", 100, 200));
  EXPECT_EQ(remembered(), (WidgetPos{164, 200}));
  apply_widget_mode(app, h, "pill");
  ASSERT_TRUE(shell.drag("mini", 300, 250));
  EXPECT_EQ(remembered(), (WidgetPos{757, 250}));

  apply_widget_mode(app, h, "panel");
  const auto before = remembered();
  ASSERT_TRUE(shell.drag("mini", 300, 40));
  EXPECT_EQ(remembered(), before);

  shell.fire_window_event({WindowEventKind::drag_ended, "main", 10, 10, 420, 620});
  EXPECT_EQ(remembered(), before);
}

// Only a drag the page began moves the widget's place. The window manager
// maps the window into a frame of its own at the screen's corner and moves
// it to its place later, pushes windows back onto the screen, and reports
// each with a position read when the event is handled: none of these moves,
// at the frame's size or not, is the user's.
TEST_F(WidgetOnFakeShell, AMoveWithoutADragBegunLeavesThePlace) {
  h.config->lock()->widget_pos = WidgetPos{805, 0};
  show_widget(app, h);
  ASSERT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(741, 0));
  const WindowEvent moves[] = {
      {WindowEventKind::moved, "mini", 0, 0, 64, 64},      // mapped into the frame at (0, 0)
      {WindowEventKind::moved, "mini", 741, 0, 64, 64},    // and moved to its place
      {WindowEventKind::moved, "mini", 1856, 500, 64, 64}, // anywhere else at the frame's size
      {WindowEventKind::moved, "mini", 0, 0, 457, 80},     // at another mode's size
  };
  for (const WindowEvent& e : moves) {
    shell.fire_window_event(e);
    EXPECT_EQ(remembered(), (WidgetPos{805, 0})) << e.x << "," << e.y;
  }
  // The bar opens from the dot's corner, not from where a move said it was.
  apply_widget_mode(app, h, "pill");
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(805 - 457, 0));
  shell.fire_window_event({WindowEventKind::moved, "mini", 0, 0, 457, 80});
  apply_widget_mode(app, h, "dot");
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(741, 0));
  EXPECT_EQ(remembered(), (WidgetPos{805, 0}));

  // A press let go where the dot is: its place stays.
  shell.fire_window_event({WindowEventKind::drag_ended, "mini", 741, 0, 64, 64});
  EXPECT_EQ(h.widget->lock()->anchor, (WidgetPos{805, 0}));
}

// The anchor is kept, not recovered from the last frame: a frame held
// inside the work area at an edge has lost where the corner was. Bar,
// panel, bar and dot again come back to where the user left the dot.
TEST_F(WidgetOnFakeShell, AtAScreenEdgeEveryModeComesBackToTheUsersPlace) {
  struct Case {
    const char* what;
    WidgetPos anchor;
    int32_t dot_x, bar_x;
  };
  const Case cases[] = {
      {"left edge", {0, 500}, 0, 0},
      {"right edge", {1920, 500}, 1856, 1463},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.config->lock()->widget_pos = c.anchor;
    show_widget(app, h);
    ASSERT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(c.dot_x, 500));
    for (int round = 0; round < 2; ++round) {
      apply_widget_mode(app, h, "pill");
      EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(c.bar_x, 500));
      apply_widget_mode(app, h, "panel");
      apply_widget_mode(app, h, "pill");
      EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(c.bar_x, 500));
      apply_widget_mode(app, h, "dot");
      EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(c.dot_x, 500));
    }
    // Pressed and let go where it is, the dot keeps the corner off its frame.
    shell.fire_window_event({WindowEventKind::drag_ended, "mini", c.dot_x, 500, 64, 64});
    EXPECT_EQ(remembered(), c.anchor);
    show_widget(app, h);
    EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(c.dot_x, 500));
  }
}

// The next frame comes from the widget's anchor: a move the window manager
// reports while the window still has another size (it keeps a window on the
// screen as it carries out a change) changes neither; a drag of the panel
// moves the bar it folds to, remembered once it has folded.
TEST_F(WidgetOnFakeShell, FramesFollowTheAnchorNotAMoveMadeMidChange) {
  h.config->lock()->widget_pos = WidgetPos{1875, 960};
  show_widget(app, h);
  apply_widget_mode(app, h, "pill");
  EXPECT_EQ(apply_widget_mode(app, h, "panel"), "up");
  EXPECT_EQ(mini().x, 1373);
  EXPECT_EQ(mini().y, 60);
  // Pushed up from the bar's place while it had the panel's size.
  apply_widget_mode(app, h, "pill");
  shell.fire_window_event({WindowEventKind::moved, "mini", 1373, 100, 547, 980});
  EXPECT_EQ(remembered(), (WidgetPos{1875, 960}));
  shell.set_geometry("mini", {1373, 100, 457, 80});  // the window manager's doing, untold
  EXPECT_EQ(apply_widget_mode(app, h, "panel"), "up");
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(1373, 60)) << "from the bar's place";

  // The panel dragged: the bar follows it when it folds.
  ASSERT_TRUE(shell.drag("mini", 1000, 40));
  EXPECT_EQ(remembered(), (WidgetPos{1875, 960})) << "the panel's frame is no anchor";
  apply_widget_mode(app, h, "pill");
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(1045, 940));
  EXPECT_EQ(remembered(), (WidgetPos{1502, 940}));
}

// Where the compositor places windows (Wayland) the widget is only sized:
// no position is asked for, none reported is remembered, and the panel
// hangs down from the bar, the one way it can grow.
TEST_F(WidgetOnFakeShell, WithoutPlacesOnlySizesAreAskedForAndNothingIsRemembered) {
  shell.set_places_windows(false);
  shell.set_geometry("mini", {0, 0, 64, 64});
  h.config->lock()->widget_pos = WidgetPos{1875, 960};
  show_widget(app, h);
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(0, 0));
  EXPECT_EQ(std::make_pair(mini().width, mini().height), std::make_pair(64, 64));
  shell.fire_window_event({WindowEventKind::moved, "mini", 0, 0, 64, 64});
  EXPECT_EQ(remembered(), (WidgetPos{1875, 960}));
  EXPECT_EQ(apply_widget_mode(app, h, "panel"), "down");
  EXPECT_EQ(std::make_pair(mini().width, mini().height), std::make_pair(547, 980));
  EXPECT_EQ(shell.emitted().back().second, R"({"mode":"panel","up":false})");
  apply_widget_mode(app, h, "pill");
  shell.fire_window_event({WindowEventKind::moved, "mini", 0, 0, 457, 80});
  EXPECT_EQ(std::make_pair(mini().x, mini().y), std::make_pair(0, 0));
  EXPECT_EQ(remembered(), (WidgetPos{1875, 960}));
}

TEST_F(WidgetOnFakeShell, CloseHidesEveryWindowButMain) {
  show_widget(app, h);
  EXPECT_TRUE(shell.fire_window_event({WindowEventKind::close_requested, "mini"}));
  ASSERT_TRUE(shell.window("mini"));
  EXPECT_FALSE(shell.window("mini")->visible);

  show_main_window(app);
  EXPECT_FALSE(shell.fire_window_event({WindowEventKind::close_requested, "main"}));
  EXPECT_FALSE(shell.window("main"));
}

TEST_F(WidgetOnFakeShell, MainWindowIsBuiltOnDemandThenBroughtForward) {
  CommandContext context;
  context.state.config = h.config;
  context.state.widget = h.widget;
  context.app_handle = std::make_shared<AppHandleSlot>(shell.handle());
  InvokeFn invoke = make_invoke_handler(std::make_shared<const CommandContext>(context));
  ASSERT_TRUE(shell.build(ShellParts{nullptr, nullptr, invoke}, {}));

  auto reply = shell.invoke("mini", "show_main_window", "{}");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->json, "null");
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->spec.title, "Vantrel");
  EXPECT_EQ(main->spec.page, "index.html");
  EXPECT_TRUE(main->spec.resizable);
  EXPECT_EQ(main->geometry.width, 420);
  EXPECT_EQ(main->geometry.height, 620);
  EXPECT_EQ(main->geometry.x, (1920 - 420) / 2);
  EXPECT_EQ(main->geometry.y, (1080 - 620) / 2);

  shell_windows(app)->hide_window("main");
  shell.set_geometry("main", {5, 5, 420, 620});
  ASSERT_TRUE(shell.invoke("mini", "show_main_window", "{}"));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_EQ(shell.window("main")->geometry.x, 5) << "the existing window is only brought forward";
  EXPECT_EQ(shell.windows_shown()["main"], 2);
}

}  // namespace
}  // namespace vantrel
