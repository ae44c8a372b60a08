// vantrel-agent's widget and tray on sway 1.7 (Debian 12's wlroots
// compositor). Runs inside the session of tests/support/sway_session.sh
// (started once for the whole program, in a network namespace of its own):
// what is on the screen comes from grim, the focus from sway's tree
// (swaymsg), pointer input from a virtual pointer (sway_pointer), the tray
// as swaybar reads it from the item on the session bus.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "core/settings.h"
#include "core/spill.h"
#include "core/time_format.h"
#include "platform/platform.h"
#include "shell/widget.h"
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

constexpr int kWidth = 1920, kHeight = 1080;

// A child's HOME and XDG folders are its own: the session's Wayland socket
// is named by its whole path.
std::map<std::string, std::string> session_env(std::map<std::string, std::string> env = {}) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (runtime && wayland && wayland[0] != '/') env["WAYLAND_DISPLAY"] = std::string(runtime) + "/" + wayland;
  return env;
}

std::string run(const std::string& program, const std::vector<std::string>& args,
                std::map<std::string, std::string> env = {}) {
  TempDir home;
  ChildProcess p(program, args, home.path(), session_env(std::move(env)));
  const auto ended = p.wait(std::chrono::seconds(30));
  EXPECT_TRUE(ended && ended->exit_status == 0) << program << ": " << p.output();
  return ended ? ended->out : "";
}

// The focused window of sway's tree by its app id, "" when none (a layer
// surface has the keyboard, or nothing).
std::string focused_app() {
  const auto tree = nlohmann::json::parse(run("/usr/bin/swaymsg", {"-t", "get_tree"}), nullptr, false);
  std::string found;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (!node.is_object()) return;
    if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string())
      found = node["app_id"].get<std::string>();
    for (const char* list : {"nodes", "floating_nodes"})
      if (node.contains(list))
        for (const auto& child : node[list]) walk(child);
  };
  walk(tree);
  return found;
}

// The program under test: this build's, or another build's named by
// VANTREL_AGENT_UNDER_TEST (to see a test fail on an older build).
std::string agent_binary() {
  const char* other = std::getenv("VANTREL_AGENT_UNDER_TEST");
  return other && *other ? other : VANTREL_AGENT_BINARY;
}

struct Pixel {
  int r = 0, g = 0, b = 0;
  int sum() const { return r + g + b; }
};

class SwayWidget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("SWAYSOCK")) GTEST_SKIP() << "not in a sway session";
  }

  // The screen's pixel at (x, y), as sway composes it.
  Pixel screen_pixel(int x, int y) {
    const std::string file = (shots_.path() / ("shot-" + std::to_string(++shot_count_) + ".png")).string();
    run("/usr/bin/grim", {file});
    auto bytes = read_whole_file(file, 64 * 1024 * 1024);
    auto image = bytes ? platform::make_image_codec()->decode_image(*bytes) : std::nullopt;
    if (!image || x < 0 || y < 0 || static_cast<uint32_t>(x) >= image->width || static_cast<uint32_t>(y) >= image->height) {
      ADD_FAILURE() << "no picture of the screen";
      return {};
    }
    const uint8_t* p = &image->bgra[(static_cast<size_t>(y) * image->width + x) * 4];
    return Pixel{p[2], p[1], p[0]};
  }

  // A native Wayland window filling the screen below the bar, focused.
  void open_front_window() {
    front_ = std::make_unique<ChildProcess>("/usr/bin/gtk3-widget-factory", std::vector<std::string>{},
                                            front_home_.path(), session_env({{"GDK_BACKEND", "wayland"}}));
    ASSERT_TRUE(eventually([&] { return focused_app() == "gtk3-widget-factory"; }, std::chrono::seconds(20)))
        << front_->output();
  }

  void start_agent(const Config& config) {
    home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
    agent_ = std::make_unique<ChildProcess>(agent_binary(), std::vector<std::string>{}, home_.path(),
                                            session_env());
  }
  // Ends the agent as the session's log-out would; its saved settings.
  Config stop_agent() {
    agent_->send_signal(SIGTERM);
    const auto ended = agent_->wait(std::chrono::seconds(15));
    EXPECT_TRUE(ended) << agent_->output();
    output_ = agent_->output();
    agent_.reset();
    auto saved = parse_config(read_file(home_.data_dir() / "config.json"));
    EXPECT_TRUE(saved);
    return saved.value_or(default_config());
  }

  // Waits until the dot whose middle is (cx, cy) is drawn: its dark face
  // left of the white letter in its middle.
  ::testing::AssertionResult dot_at(int cx, int cy, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Pixel last;
    if (eventually([&] { return (last = screen_pixel(cx - 12, cy)).sum() < 200; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no dot at " << cx << "," << cy << " (" << last.r << "," << last.g << ","
                                         << last.b << ")";
  }

  static Config paired() {
    Config c = default_config();
    c.device_token = "vant_sway_test";
    c.tracking = true;
    return c;
  }

  TempHome home_;
  TempDir front_home_;
  TempDir shots_;
  int shot_count_ = 0;
  std::unique_ptr<ChildProcess> front_;
  std::unique_ptr<ChildProcess> agent_;
  std::string output_;
};

// The virtual pointer's steps for a press at `from`, a move of 8 px to the
// left (past the page's 6 px, the drag begins there), then through each of
// `via` in ten steps, and a release at the last; then the pointer goes to
// `rest`.
using Point = std::pair<int, int>;
std::string drag_steps(Point from, const std::vector<Point>& via, Point rest) {
  const auto at = [](int x, int y) { return "abs:" + std::to_string(x) + "," + std::to_string(y); };
  Point last{from.first - 8, from.second};
  std::string steps = at(from.first, from.second) + ";sleep:0.3;down;sleep:0.1;" + at(last.first, last.second) +
                      ";sleep:0.4";
  for (const Point& to : via) {
    for (int i = 1; i <= 10; ++i) {
      const int x = last.first + (to.first - last.first) * i / 10, y = last.second + (to.second - last.second) * i / 10;
      steps += ";" + at(x, y) + ";sleep:0.05";
    }
    last = to;
  }
  return steps + ";sleep:0.3;up;sleep:0.2;" + at(rest.first, rest.second);
}

std::string click_steps(Point at) {
  const std::string to = "abs:" + std::to_string(at.first) + "," + std::to_string(at.second);
  return to + ";sleep:0.3;down;sleep:0.1;up;sleep:0.2";
}

std::string layout(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The output's corner as the widget's default place: the dot's middle.
std::pair<int, int> default_dot_middle() {
  const WorkArea area{0, 0, kWidth, kHeight};
  const WidgetFrame f = widget_frame(WidgetMode::dot, kWidth - 20, kHeight - 120, area, 1);
  return {f.x + 32, f.y + 32};
}

// At start the dot sits in its corner above the user's window, which keeps
// the keyboard; dragged, it follows the pointer, and after a restart it is
// where it was dropped.
TEST_F(SwayWidget, StartsAsTheDotInItsCornerLeavesTheFocusAndComesBackWhereDragged) {
  ASSERT_NO_FATAL_FAILURE(open_front_window());
  const auto [cx, cy] = default_dot_middle();
  ASSERT_TRUE(eventually([&] { return screen_pixel(cx - 12, cy).sum() > 600; }, std::chrono::seconds(20)))
      << "the window in front is not light there";

  start_agent(paired());
  ASSERT_TRUE(dot_at(cx, cy)) << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(focused_app(), "gtk3-widget-factory") << "the widget took the focus";

  // Pressed on the dot and moved by (-400, -300), released.
  const int dx = -400, dy = -300;
  run(VANTREL_SWAY_POINTER, {layout(kWidth, kHeight), drag_steps({cx, cy}, {{cx - 8 + dx, cy + dy}}, {100, 300})});
  // The dot moved with the pointer: its face under the pointer's end, the
  // window where it began.
  EXPECT_TRUE(dot_at(cx + dx, cy + dy, std::chrono::seconds(10))) << agent_->output();
  EXPECT_GT(screen_pixel(cx - 12, cy).sum(), 600) << "the dot is still where the drag began";

  const Config saved = stop_agent();
  ASSERT_TRUE(saved.widget_pos) << output_;
  // The dot's top-right corner, where the pointer left it.
  EXPECT_EQ(saved.widget_pos->x, cx + 32 + dx) << output_;
  EXPECT_EQ(saved.widget_pos->y, cy - 32 + dy) << output_;

  ASSERT_TRUE(eventually([&] { return screen_pixel(cx + dx - 12, cy + dy).sum() > 600; })) << "the dot outlived the agent";
  start_agent(saved);
  EXPECT_TRUE(dot_at(cx + dx, cy + dy)) << agent_->output();
  EXPECT_GT(screen_pixel(cx - 12, cy).sum(), 600) << "the dot came back to its corner";
  stop_agent();
}

// A press on the widget gives it the keyboard for as long as the user works
// in it; a click into the user's window gives that window the keyboard back,
// its keys reach it, and its time is recorded.
TEST_F(SwayWidget, AClickIntoTheUsersWindowAfterAPressOnTheDotGivesItTheKeysAndItsTimeIsRecorded) {
  // The user's editor: a terminal whose shell writes each line typed into
  // it to a file (there once the terminal runs it).
  const auto typed = front_home_.path() / "typed.txt";
  front_ = std::make_unique<ChildProcess>(
      "/usr/bin/foot",
      std::vector<std::string>{"-a", "user.editor", "-T", "user editor", "sh", "-c", "cat > " + typed.string()},
      front_home_.path(), session_env());
  ASSERT_TRUE(eventually([&] { return focused_app() == "user.editor" && std::filesystem::exists(typed); },
                         std::chrono::seconds(20)))
      << front_->output();

  const auto now_secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  start_agent(paired());
  const auto [cx, cy] = default_dot_middle();
  ASSERT_TRUE(dot_at(cx, cy)) << agent_->output();
  // The sampler says its sources as it starts; its first tick is a second
  // later.
  ASSERT_TRUE(eventually([&] { return agent_->output().find("activity sources:") != std::string::npos; },
                         std::chrono::seconds(20)))
      << agent_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t pressed_at = now_secs();
  run(VANTREL_SWAY_POINTER, {layout(kWidth, kHeight), click_steps({cx, cy})});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  run(VANTREL_SWAY_POINTER, {layout(kWidth, kHeight), click_steps({400, 500})});
  EXPECT_TRUE(eventually([&] { return focused_app() == "user.editor"; }, std::chrono::seconds(5)))
      << "the editor has no keyboard after the click into it";
  const int64_t typed_at = now_secs();
  // The first key of a new virtual keyboard may come before the window has
  // its keymap, and be lost (without the program too): a Shift goes first.
  run("/usr/bin/wtype", {"-k", "Shift_L", "after", "-k", "Return"});
  const auto reached = [&] { return read_file(typed).find("after\n") != std::string::npos; };
  EXPECT_TRUE(eventually(reached, std::chrono::seconds(5)))
      << "the keys did not reach the editor: " << read_file(typed);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // One stretch of the editor's time, from before the press on the dot
  // (the press comes 0.3 s into that second; while the widget had the
  // keyboard the user's window went on) to after the keys typed into it.
  stop_agent();
  const std::string spilled = read_file(home_.data_dir() / kSpillFileName);
  auto spill = parse_spill(spilled);
  ASSERT_TRUE(spill) << spill.error() << output_;
  const auto secs = [](const std::string& t) { return parse_rfc3339_ns(t).value_or(0) / 1000000000; };
  bool through = false;
  for (const Segment& s : spill->segments)
    if (s.window_title == "user editor" && secs(s.start) <= pressed_at && secs(s.end) >= typed_at + 3) through = true;
  EXPECT_TRUE(through) << "pressed at " << pressed_at << ", typed at " << typed_at << ": " << spilled;
}

// With a second output right of the first, the dot dragged onto it follows
// the pointer there; let go across that output's bottom edge, it is kept
// inside the output whole, that place is saved, and a restart shows it
// there.
TEST_F(SwayWidget, DraggedOntoASecondOutputItStaysInsideItAndComesBackThere) {
  constexpr int kSecondWidth = 1280, kSecondHeight = 720;
  run("/usr/bin/swaymsg", {"create_output"});
  run("/usr/bin/swaymsg", {"output", "HEADLESS-2", "resolution", layout(kSecondWidth, kSecondHeight), "position",
                           std::to_string(kWidth), "0", "bg", "#336699", "solid_color"});
  // The tests after this one have the one output again.
  struct OneOutputAfter {
    ~OneOutputAfter() { run("/usr/bin/swaymsg", {"output", "HEADLESS-2", "disable"}); }
  } one_output_after;
  const std::string both = layout(kWidth + kSecondWidth, kHeight);
  const auto [cx, cy] = default_dot_middle();
  // Up the first output, across to the second and down to just above its
  // bottom edge, where the dot (its middle 8 px right of the pointer, which
  // was 8 px into the drag when it began) would hang past it.
  const int to_x = kWidth + 580, to_y = kSecondHeight - 8;
  const int kept_y = kSecondHeight - 32;  // the dot's middle, the dot whole above the edge
  // The outputs' backgrounds are drawn anew (dark meanwhile) before the dot
  // is looked for on them.
  const auto backgrounds = [&, cx = cx, cy = cy] {
    return screen_pixel(cx - 12, cy).sum() > 200 && screen_pixel(to_x - 12, kept_y).sum() > 200;
  };
  ASSERT_TRUE(eventually(backgrounds, std::chrono::seconds(20)));
  start_agent(paired());
  ASSERT_TRUE(dot_at(cx, cy)) << agent_->output();

  run(VANTREL_SWAY_POINTER,
      {both, drag_steps({cx, cy}, {{cx - 8, 400}, {kWidth + 200, 400}, {to_x - 8, to_y}}, {100, 300})});
  EXPECT_TRUE(dot_at(to_x, kept_y, std::chrono::seconds(10))) << agent_->output();
  EXPECT_GT(screen_pixel(cx - 12, cy).sum(), 200) << "the dot is still where the drag began";

  const Config saved = stop_agent();
  ASSERT_TRUE(saved.widget_pos) << output_;
  EXPECT_EQ(saved.widget_pos->x, to_x + 32) << output_;
  EXPECT_EQ(saved.widget_pos->y, kept_y - 32) << output_;

  start_agent(saved);
  EXPECT_TRUE(dot_at(to_x, kept_y)) << agent_->output();
  stop_agent();
}

// swaybar looks the item's IconName up only as a name in its icon themes
// and the item's IconThemePath: a file's path there is drawn as a "missing
// icon". The item names the program's icon, which is in that folder.
TEST_F(SwayWidget, TheTrayItemNamesItsIconWhereSwaybarFindsIt) {
  start_agent(paired());
  std::string items;
  const std::string of = std::to_string(agent_->pid());  // not an ended program's item
  ASSERT_TRUE(eventually([&] { return !(items = tray_probe({"--of", of, "items"}, {}).value_or("")).empty(); },
                         std::chrono::seconds(30)))
      << agent_->output();
  const std::string service = items.substr(0, items.find(' '));
  std::string path = items.substr(items.find(' ') + 1);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  const auto property = [&](const std::string& name) {
    // gdbus prints "(<'value'>,)".
    std::string out = run("/usr/bin/gdbus", {"call", "--session", "-d", service, "-o", path, "-m",
                                             "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
    const size_t open = out.find("'"), close = out.rfind("'");
    return open != std::string::npos && close > open ? out.substr(open + 1, close - open - 1) : std::string();
  };
  const std::string name = property("IconName"), folder = property("IconThemePath");
  EXPECT_EQ(name, "vantrel-agent");
  ASSERT_FALSE(folder.empty());
  const auto file = std::filesystem::path(folder) / (name + ".png");
  const auto png = read_whole_file(file, 1024 * 1024);
  ASSERT_TRUE(png) << file;
  const auto icon = platform::make_image_codec()->decode_image(*png);
  ASSERT_TRUE(icon) << file;
  EXPECT_GT(icon->width, 0u);
  stop_agent();
}

}  // namespace
}  // namespace vantrel
