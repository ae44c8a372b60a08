// The window-system layer against a real X server (Xvfb and a window manager
// under scripts/test.sh): windows made here with Xlib are read back through
// the layer, idle time is moved by synthetic input, and a window's picture is
// captured and read by the text recogniser.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "capture/app_context.h"
#include "core/encoding/base64.h"
#include "capture/screen_capture.h"
#include "platform/platform.h"
#include "platform/test_x11_window.h"
#include "support/scoped_env.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::has_display;
using testing::ScopedEnv;
using testing::TestDisplay;
using testing::TestWindow;

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no DISPLAY";
    ASSERT_NE(display_.get(), nullptr) << "can't open DISPLAY";
    ws_ = platform::make_x11_window_system();
  }

  // The layer's reading of the front window once `window` is in front (another
  // program may take the front for a moment: try again then).
  Result<platform::FrontWindow> front_of(TestWindow& window) {
    Result<platform::FrontWindow> front = fail("not tried");
    for (int attempt = 0; attempt < 3; ++attempt) {
      window.activate();
      front = ws_.windows->front_window();
      if (front && front->window_id == window.id()) break;
    }
    return front;
  }

  TestDisplay display_;
  platform::WindowSystem ws_;
};

TEST_F(X11, FrontWindowOfATestWindow) {
  TestWindow window(display_, 320, 200);
  window.set_class("vantrel-probe", "VantrelProbe");
  window.set_utf8_title("Prüfung — ✓ title");
  // The window claims another machine's process; the X server knows whose
  // connection made it: this test's.
  window.set_pid(4242);
  window.set_property("WM_CLIENT_MACHINE", XA_STRING, 8, "remote.example", 14);
  window.map();
  const auto front = front_of(window);
  ASSERT_TRUE(front) << front.error();
  EXPECT_EQ(front->window_id, window.id());
  EXPECT_EQ(front->app_name, "VantrelProbe");
  EXPECT_EQ(front->title, "Prüfung — ✓ title");
  EXPECT_EQ(front->pid, getpid());
  EXPECT_EQ(front->browser_url, std::nullopt);
}

TEST_F(X11, FrontWindowFallsBackToTheProcessNameAndOldTitles) {
  TestWindow window(display_, 320, 200);
  const std::string latin1 = "Caf\xe9";
  window.set_property("WM_NAME", XA_STRING, 8, latin1.data(), static_cast<int>(latin1.size()));
  window.set_pid(getpid());
  window.map();
  auto front = front_of(window);
  ASSERT_TRUE(front) << front.error();
  ASSERT_EQ(front->window_id, window.id());
  EXPECT_EQ(front->app_name, "tests_platform");
  EXPECT_EQ(front->title, "Café");

  window.set_utf8_title("bad \xff\xfe bytes");
  front = ws_.windows->front_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->title, "bad \uFFFD\uFFFD bytes");
}

// KWin and sway, while one of their own Wayland windows is active, set
// _NET_ACTIVE_WINDOW to none and keep the X input focus on a window of the
// compositor's: that is no window in front, never the compositor's.
TEST_F(X11, NoActiveWindowNamedIsNoFrontWindowWhateverHoldsTheFocus) {
  TestWindow user(display_, 200, 100);
  user.set_class("user", "UserApp");
  user.map();
  const auto first = front_of(user);
  ASSERT_TRUE(first && first->app_name == "UserApp");

  TestWindow compositor(display_, 10, 10, true);
  compositor.set_class("kwin_wayland", "kwin_wayland");
  compositor.set_pid(getpid());
  compositor.map();
  // The other tests share this display: a window of theirs that closes makes
  // the window manager give the focus back to `user`. A reading counts when
  // the compositor's state held from before it to after it.
  const auto compositor_state = [&] {
    return display_.active_window() == None && display_.input_focus() == compositor.id();
  };
  Result<platform::FrontWindow> front = fail("not read");
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    XSetInputFocus(display_.get(), compositor.id(), RevertToPointerRoot, CurrentTime);
    const long none = 0;
    XChangeProperty(display_.get(), display_.root(), display_.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
    XSync(display_.get(), False);
    if (!eventually(compositor_state)) continue;
    front = ws_.windows->front_window();
    held = compositor_state();
  }
  ASSERT_TRUE(held) << "the window manager kept moving the focus away";
  EXPECT_FALSE(front) << "booked as " << front->app_name;

  // An X window active again is read as before.
  const auto back = front_of(user);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->app_name, "UserApp");
}

TEST_F(X11, IconBecomesAPngDataUrl) {
  TestWindow window(display_, 100, 100);
  // Two sizes; the larger one (up to 256) is taken.
  std::vector<long> icon = {2, 2, long(0xFF102030), long(0x80405060), 0, long(0xFFFFFFFF)};
  for (int row = 0; row < 2; ++row) {
    if (row == 0) icon.insert(icon.end(), {4, 2});
    icon.insert(icon.end(), {long(0xFF0000FF), long(0xFF00FF00), long(0xFFFF0000), long(0x00000000)});
  }
  window.set_property("_NET_WM_ICON", XA_CARDINAL, 32, icon.data(), static_cast<int>(icon.size()));
  const auto url = ws_.windows->window_icon(platform::FrontWindow{"", "", 0, static_cast<uint32_t>(window.id())});
  ASSERT_TRUE(url);
  ASSERT_EQ(url->rfind("data:image/png;base64,", 0), 0u);
  const auto png = decode_base64(url->substr(22));
  ASSERT_TRUE(png);
  const auto image = platform::make_image_codec()->decode_image(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 2u);
  const std::vector<uint8_t> row = {0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  std::vector<uint8_t> both = row;
  both.insert(both.end(), row.begin(), row.end());
  EXPECT_EQ(image->bgra, both);

  TestWindow bare(display_, 10, 10);
  EXPECT_EQ(ws_.windows->window_icon(platform::FrontWindow{"", "", 0, static_cast<uint32_t>(bare.id())}),
            std::nullopt);
}

TEST_F(X11, IdleTimeGrowsAndSyntheticInputResetsIt) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  ASSERT_EQ(std::system("xdotool mousemove_relative -- 1 1"), 0);
  const auto first = ws_.idle->idle_seconds();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  EXPECT_TRUE(eventually([&] { return ws_.idle->idle_seconds().value_or(0) >= 1; }, 2500ms));
  ASSERT_EQ(std::system("xdotool mousemove_relative -- -1 -1"), 0);
  EXPECT_EQ(ws_.idle->idle_seconds(), 0u);
}

TEST_F(X11, WindowPictureIsCapturedAndItsTextRead) {
  TestWindow window(display_, 960, 260);
  window.set_class("capture", "Capture");
  window.map();
  ASSERT_TRUE(window.show_text({"VANTREL CAPTURE", "LINE TWO 2048"}, 48));
  ASSERT_TRUE(front_of(window));

  auto recognizer = platform::make_tesseract_recognizer();
  auto codec = platform::make_image_codec();
  const CaptureTools tools{*ws_.images, *recognizer, *codec};
  const platform::FrontWindow target{"Capture", "", 0, static_cast<uint32_t>(window.id())};
  const auto result = capture_window(true, true, target, tools);
  ASSERT_TRUE(result.text);
  EXPECT_NE(result.text->find("VANTREL CAPTURE"), std::string::npos) << *result.text;
  EXPECT_NE(result.text->find("LINE TWO 2048"), std::string::npos) << *result.text;
  EXPECT_NE(result.text->find('\n'), std::string::npos) << *result.text;
  ASSERT_TRUE(result.jpeg);
  const auto picture = codec->decode_image(std::string(result.jpeg->begin(), result.jpeg->end()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 960u);
  EXPECT_EQ(picture->height, 260u);
  EXPECT_GT(picture->bgra[size_t{259} * 960 * 4 + 959 * 4], 240);  // white corner
}

TEST_F(X11, PictureOfAPartlyHiddenWindowIsItsPartOnScreen) {
  TestWindow window(display_, 300, 120, /*override_redirect=*/true);
  window.map();
  window.move(-100, 10);
  std::optional<platform::Image> got;
  ws_.images->request_image(static_cast<uint32_t>(window.id()), [&](std::optional<platform::Image> image) {
    got = std::move(image);
    return true;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 200u);
  EXPECT_EQ(got->height, 120u);
  EXPECT_EQ(got->bgra[3], 0xFF);
}

TEST_F(X11, VanishedAndUnmappedWindowsGiveNothingAndTheProcessLives) {
  auto picture_of = [&](uint32_t id) {
    std::optional<platform::Image> got;
    bool called = false;
    ws_.images->request_image(id, [&](std::optional<platform::Image> image) {
      called = true;
      got = std::move(image);
      return true;
    });
    EXPECT_TRUE(called);
    return got;
  };
  TestWindow unmapped(display_, 50, 50);
  EXPECT_EQ(picture_of(static_cast<uint32_t>(unmapped.id())), std::nullopt);

  TestWindow gone(display_, 50, 50);
  gone.map();
  const auto id = static_cast<uint32_t>(gone.id());
  gone.destroy();
  EXPECT_EQ(picture_of(id), std::nullopt);
  EXPECT_EQ(ws_.windows->window_icon(platform::FrontWindow{"", "", 0, id}), std::nullopt);
  EXPECT_EQ(picture_of(0x7FFFFFF0u), std::nullopt);
  // The connection still works afterwards.
  EXPECT_TRUE(ws_.idle->idle_seconds());
}

TEST_F(X11, EveryThreadHasItsOwnConnection) {
  TestWindow window(display_, 200, 100);
  window.set_class("threads", "Threads");
  window.map();
  ASSERT_TRUE(front_of(window));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      auto ws = platform::make_x11_window_system();
      for (int i = 0; i < 50; ++i) {
        if (ws.windows->front_window() && ws.idle->idle_seconds()) ++answered;
        std::optional<platform::Image> ignored;
        ws.images->request_image(0x7FFFFFF0u, [&](std::optional<platform::Image> image) {
          ignored = std::move(image);
          return true;
        });
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 200);
}

TEST(X11WithoutDisplay, EveryQueryFailsQuietly) {
  ScopedEnv display("DISPLAY", ":4093");  // nothing listens there
  {
    auto ws = platform::make_x11_window_system();
    EXPECT_FALSE(ws.windows->front_window());
    EXPECT_EQ(ws.idle->idle_seconds(), std::nullopt);
    EXPECT_EQ(ws.windows->window_icon(platform::FrontWindow{"", "", 0, 5}), std::nullopt);
    bool called = false;
    ws.images->request_image(5, [&](std::optional<platform::Image> image) {
      called = true;
      EXPECT_FALSE(image);
      return true;
    });
    EXPECT_TRUE(called);
  }
}

// A server of the test's own that it can take away.
class OwnServer {
 public:
  OwnServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The number comes in pieces; the server stops when its line feed
    // finds the pipe closed.
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnServer() { stop(); }
  const std::string& display() const { return display_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(X11ServerGone, QueriesFailAndTheProcessLives) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
  OwnServer server;
  ASSERT_FALSE(server.display().empty());
  ScopedEnv display("DISPLAY", server.display());
  {
    auto ws = platform::make_x11_window_system();
    EXPECT_TRUE(ws.idle->idle_seconds());
    server.stop();
    EXPECT_FALSE(ws.windows->front_window());
    EXPECT_EQ(ws.idle->idle_seconds(), std::nullopt);
  }
}

TEST(ScreenAccess, AlwaysGrantedOnX11) {
  auto access = platform::make_x11_screen_access();
  EXPECT_TRUE(access->preflight());
  EXPECT_TRUE(access->request());
}

}  // namespace
}  // namespace vantrel
