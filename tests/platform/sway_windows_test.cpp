// The window in front, its pictures and the capture set-up on a real sway
// 1.7 session (tests/support/sway_session.sh, started by
// tests/platform/sway_windows.sh with VANTREL_SWAY_WINDOWS=1); without it,
// and on the X11 display of the other tests, these are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/data_dir.h"
#include "platform/platform.h"
#include "platform/session_checks.h"
#include "platform/test_x11_window.h"
#include "platform/wlroots/sway_ipc.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::env_of;
using testing::picture_of;
using testing::TestDisplay;
using testing::TestWindow;

// A native Wayland window: foot with an application id and a title of ours.
// Its shell reads `title_file` for a new title once the file is there.
std::unique_ptr<ChildProcess> foot_window(const std::string& app_id, const std::string& title,
                                          const fs::path& title_file) {
  const std::string script =
      "while :; do if [ -f \"$VANTREL_NEW_TITLE\" ]; then printf '\\033]2;%s\\007' \"$(cat \"$VANTREL_NEW_TITLE\")\";"
      " rm -f \"$VANTREL_NEW_TITLE\"; fi; sleep 0.1; done";
  return std::make_unique<ChildProcess>(
      "/usr/bin/foot", std::vector<std::string>{"--app-id=" + app_id, "--title=" + title, "sh", "-c", script},
      fs::path(env_of("HOME")),
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")},
                                         {"VANTREL_NEW_TITLE", title_file.string()}});
}

void swaymsg(const std::string& command) {
  ChildProcess p("/usr/bin/swaymsg", {command}, fs::path(env_of("HOME")));
  const auto ended = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended && ended->exit_status == 0) << p.output();
}

class SwayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_of("VANTREL_SWAY_WINDOWS") != "1") GTEST_SKIP() << "not in the sway session";
    ASSERT_EQ(platform::current_session_kind(), platform::SessionKind::wlroots_wayland);
  }

  // The front window once it is the one `matches` accepts (foot starts
  // slower than the other sessions' windows).
  template <class F>
  std::optional<platform::FrontWindow> front_when(platform::WindowQuery& q, F matches) {
    return testing::front_when(q, matches, std::chrono::seconds(15));
  }

  fs::path title_file_ = fs::temp_directory_path() / ("vantrel-sway-title-" + std::to_string(::getpid()));
};

// A native window by its app id and title, on every switch and title
// change; an XWayland window through X11, as on an X11 session.
TEST_F(SwayWindows, TheWindowInFrontComesFromTheCompositorsListAndXWaylandsFromX11) {
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("front window: the compositor's window list"), std::string::npos) << ws.sources;

  auto foot = foot_window("vantrel.native", "a Wayland window", title_file_);
  auto native = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(native && native->app_name == "vantrel.native") << foot->output();
  EXPECT_EQ(native->title, "a Wayland window");
  EXPECT_EQ(native->pid, foot->pid()) << "sway's IPC names the window's process";

  std::ofstream(title_file_) << "a new title";
  auto renamed = front_when(*ws.windows, [](const auto& w) { return w.title == "a new title"; });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->app_name, "vantrel.native");

  // Its picture: the window's place on the output, as large as sway says.
  const auto view = platform::wlroots::sway_focused_view();
  ASSERT_TRUE(view);
  const auto picture = picture_of(*ws.images, renamed->window_id);
  ASSERT_TRUE(picture) << "no picture of the native window";
  EXPECT_EQ(picture->width, static_cast<uint32_t>(view->width));
  EXPECT_EQ(picture->height, static_cast<uint32_t>(view->height));

  TestDisplay display;
  ASSERT_TRUE(display.get());
  TestWindow x(display, 400, 300);
  x.set_class("vantrel-x", "VantrelX11App");
  x.set_utf8_title("an X11 window");
  x.set_pid(::getpid());
  x.map();
  auto xwindow = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(xwindow && xwindow->app_name == "VantrelX11App");
  EXPECT_EQ(xwindow->title, "an X11 window");
  EXPECT_EQ(xwindow->pid, ::getpid()) << "X11 names the process";

  // Back to the native window: the switch is seen.
  swaymsg("[app_id=\"vantrel.native\"] focus");
  auto back = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(back && back->app_name == "vantrel.native");
  fs::remove(title_file_);

  // Closed windows are told gone: the X11 one by X11's window list, the
  // native one by its handle in the compositor's.
  EXPECT_TRUE(ws.windows->window_open(*xwindow));
  EXPECT_TRUE(ws.windows->window_open(*back));
  x.destroy();
  EXPECT_TRUE(testing::eventually([&] { return !ws.windows->window_open(*xwindow); }));
  foot->send_signal(SIGTERM);
  ASSERT_TRUE(foot->wait(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::eventually([&] { return !ws.windows->window_open(*back); }));
}

// One X11 window's title blinds neither the front window nor the idle
// time: a title too long for the window list's event (libwayland's 4 KB
// message), after which sway serves the list no more, and a Latin-1
// WM_NAME, whose byte sway writes into its IPC's JSON as it is; set before
// the window is shown or while it is in front. Beside a native window: the
// X11 window in front is read through X11, then the native window with its
// process, and a key ends the idle time.
TEST_F(SwayWindows, OneX11WindowsTitleBlindsNeitherTheFrontWindowNorTheIdleTime) {
  testing::TempHome home;  // the log
  auto ws = platform::make_session_window_system();
  auto foot = foot_window("vantrel.native", "a Wayland window", title_file_);
  auto native = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(native && native->app_name == "vantrel.native") << foot->output();

  TestDisplay display;
  ASSERT_TRUE(display.get());
  struct Case {
    const char* what;
    std::string title;  // as the window sets it
    bool latin1;        // WM_NAME of type STRING, else _NET_WM_NAME
    std::string read;   // as it is recorded
    bool once_shown;    // set on the window in front, else before it is shown
    bool cuts;          // the compositor can't send it in the window list
  };
  const auto log_lines_with = [](const std::string& text) {
    const std::string log = testing::read_file(data_file("agent.log"));
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  };
  const std::string stopped = "front window: the compositor's window list stopped answering";
  const std::string again = "front window: the compositor's window list answers again";
  const std::string long_title(4100, 'x');
  int cuts = 0;
  for (const Case& c : {Case{"a Latin-1 WM_NAME", "caf\xe9", true, "caf\xc3\xa9", false, false},
                        Case{"a title of 4100 bytes once shown", long_title, false, long_title, true, true},
                        Case{"a title of 4100 bytes", long_title, false, long_title, false, true}}) {
    SCOPED_TRACE(c.what);
    TestWindow x(display, 400, 300);
    x.set_class("vantrel-x", "VantrelX11App");
    x.set_pid(::getpid());
    const auto set_title = [&] {
      if (c.latin1) {
        x.set_property("WM_NAME", XA_STRING, 8, c.title.data(), static_cast<int>(c.title.size()));
      } else {
        x.set_utf8_title(c.title);
      }
    };
    if (c.once_shown) {
      x.set_utf8_title("a short title");
      x.map();
      auto shown = front_when(*ws.windows, [](const auto& w) { return w.title == "a short title"; });
      ASSERT_TRUE(shown && shown->title == "a short title");
      set_title();
    } else {
      set_title();
      x.map();
    }
    auto xwindow = front_when(*ws.windows, [&](const auto& w) { return w.title == c.read; });
    ASSERT_TRUE(xwindow && xwindow->title == c.read) << (xwindow ? xwindow->title.substr(0, 40) : "none");
    EXPECT_EQ(xwindow->app_name, "VantrelX11App");
    EXPECT_EQ(xwindow->window_id, static_cast<uint32_t>(x.id())) << "read through X11";
    EXPECT_EQ(xwindow->pid, ::getpid());

    swaymsg("[app_id=\"vantrel.native\"] focus");
    auto back = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
    ASSERT_TRUE(back && back->app_name == "vantrel.native") << (back ? back->app_name : "none");
    EXPECT_EQ(back->title, "a Wayland window");
    EXPECT_EQ(back->pid, foot->pid()) << "sway's IPC names the window's process";

    // The compositor says idle 5 s after the last input, and a key ends it.
    EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds().value_or(0) >= 5; }, std::chrono::seconds(8)));
    ASSERT_EQ(std::system("wtype -k Shift_L"), 0);
    EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds() == 0u; }, std::chrono::seconds(2)));

    // Said once while it lasts; once the window is gone, a new connection
    // reads the list again.
    x.destroy();
    cuts += c.cuts ? 1 : 0;
    EXPECT_EQ(log_lines_with(stopped), cuts);
    EXPECT_TRUE(testing::eventually([&] { return log_lines_with(again) == cuts; }, std::chrono::seconds(20)))
        << testing::read_file(data_file("agent.log"));
  }
}

// A native window's icon is its desktop entry's, found by the app id's
// name or by the entry's StartupWMClass; an application without an entry
// has none.
TEST_F(SwayWindows, ANativeWindowsIconComesFromItsDesktopEntry) {
  testing::TempDir data;
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  auto ws = platform::make_session_window_system();
  struct Case {
    std::string app_id, entry, keys, icon;
  };
  for (const Case& c : {Case{"vantrel.iconic", "vantrel.iconic.desktop", "Icon=vantrel-iconic", "vantrel-iconic"},
                        Case{"vantrel.classed", "vantrel-other-name.desktop",
                             "StartupWMClass=vantrel.classed\nIcon=vantrel-classed-icon", "vantrel-classed-icon"},
                        Case{"vantrel.plain", "", "", ""}}) {
    SCOPED_TRACE(c.app_id);
    const std::string expected = c.entry.empty() ? "" : testing::install_app_icon(data.path(), c.entry, c.keys, c.icon);
    auto foot = foot_window(c.app_id, "a window of " + c.app_id, title_file_);
    auto front = front_when(*ws.windows, [&](const auto& w) { return w.app_name == c.app_id; });
    ASSERT_TRUE(front && front->app_name == c.app_id) << foot->output();
    EXPECT_EQ(ws.windows->window_icon(*front).value_or(""), expected);
  }
}

TEST_F(SwayWindows, ScreenCaptureIsThereWithoutASetUp) {
  auto setup = platform::make_session_capture_setup("/usr/bin/vantrel-agent");
  const auto state = setup->state();
  EXPECT_TRUE(state.screen);
  EXPECT_EQ(state.setup, "not_needed");
  const auto installed = setup->install();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("not needed"), std::string::npos) << installed.error();
}

}  // namespace
}  // namespace vantrel
