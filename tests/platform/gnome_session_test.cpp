// The window system and the capture set-up on a real GNOME Shell 43 Wayland
// session (tests/support/gnome_session.sh, started by
// tests/platform/gnome_wayland.sh): first without the program's shell
// extension, which the set-up then installs for the user, then at the next
// log-in with it. VANTREL_GNOME_STAGE names the stage ("without", "with");
// without it, and on the X11 display of the other tests, these are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/settings.h"
#include "core/strict_json.h"
#include "platform/platform.h"
#include "platform/test_x11_window.h"
#include "support/child_process.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TestDisplay;
using testing::TestWindow;

constexpr const char* kUuid = "vantrel-agent@vantrel.example";

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Output of a shell command, and whether it succeeded.
std::pair<bool, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {false, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

// Input through mutter's RemoteDesktop API (gnome_probe.py).
void press_key(int code) {
  const auto [ok, out] = run("/usr/bin/python3 " + env_of("VANTREL_GNOME_PROBE") + " input key:" + std::to_string(code));
  ASSERT_TRUE(ok) << out;
}

// A native Wayland window: foot with an application id and a title of ours.
// Its shell reads `title_file` for a new title once the file is there.
std::unique_ptr<ChildProcess> wayland_window(const std::string& app_id, const std::string& title) {
  const std::string script =
      "while :; do if [ -f \"$VANTREL_NEW_TITLE\" ]; then printf '\\033]2;%s\\007' \"$(cat \"$VANTREL_NEW_TITLE\")\";"
      " rm -f \"$VANTREL_NEW_TITLE\"; fi; sleep 0.1; done";
  return std::make_unique<ChildProcess>(
      "/usr/bin/foot", std::vector<std::string>{"--app-id=" + app_id, "--title=" + title, "sh", "-c", script},
      fs::path(env_of("HOME")),
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")},
                                         {"VANTREL_NEW_TITLE", "/tmp/vantrel-gnome-title-" + app_id}});
}

// An X11 window of XWayland, brought to the front through mutter.
std::unique_ptr<TestWindow> x11_window(TestDisplay& display) {
  auto x = std::make_unique<TestWindow>(display, 400, 300);
  x->set_class("vantrel-x", "VantrelX11App");
  x->set_utf8_title("an X11 window");
  x->map();
  EXPECT_TRUE(x->activate());
  return x;
}

// The picture `images` delivers of window `id`.
std::optional<platform::Image> picture_of(platform::WindowImages& images, uint32_t id) {
  std::optional<platform::Image> picture;
  images.request_image(id, [&](std::optional<platform::Image> image) {
    picture = std::move(image);
    return true;
  });
  return picture;
}

class GnomeStage : public ::testing::Test {
 protected:
  void require(const char* stage) {
    if (env_of("VANTREL_GNOME_STAGE") != stage) GTEST_SKIP() << "not in the GNOME session's stage " << stage;
    ASSERT_EQ(platform::current_session_kind(), platform::SessionKind::gnome_wayland);
  }

  // The front window once it is the one `matches` accepts.
  template <class F>
  std::optional<platform::FrontWindow> front_when(platform::WindowQuery& q, F matches,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<platform::FrontWindow> seen;
    testing::eventually(
        [&] {
          auto w = q.front_window();
          if (!w) return false;
          seen = *w;
          return matches(*w);
        },
        limit);
    return seen;
  }
};

class GnomeWithoutExtension : public GnomeStage {
 protected:
  void SetUp() override { require("without"); }
};

class GnomeWithExtension : public GnomeStage {
 protected:
  void SetUp() override { require("with"); }
};

TEST_F(GnomeWithoutExtension, IdleTimeComesFromMutterAndAKeyResetsIt) {
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("GNOME Wayland session; idle time: mutter idle monitor"), std::string::npos)
      << ws.sources;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const auto before = ws.idle->idle_seconds();
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 2u);
  press_key(42);  // left Shift: types nothing
  const auto after = ws.idle->idle_seconds();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);
}

TEST_F(GnomeWithoutExtension, OnlyWindowsOfXWaylandAreSeenAndNoPictureIsTaken) {
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("XWayland windows only"), std::string::npos) << ws.sources;
  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(front && front->app_name == "VantrelX11App");
  EXPECT_EQ(front->title, "an X11 window");
  EXPECT_FALSE(picture_of(*ws.images, front->window_id)) << "screen capture is not available without the extension";

  // A native Wayland window in front: nothing the program can see.
  auto foot = wayland_window("vantrel.unseen", "a Wayland window");
  EXPECT_TRUE(testing::eventually([&] { return !ws.windows->front_window(); }, std::chrono::seconds(10)))
      << "still sees " << ws.windows->front_window()->app_name;
}

TEST_F(GnomeWithoutExtension, SetUpInstallsTheExtensionForTheNextLogIn) {
  const fs::path dir = fs::path(env_of("HOME")) / ".local/share/gnome-shell/extensions" / kUuid;
  fs::remove_all(dir);
  auto setup = platform::make_session_capture_setup(self_path());
  auto before = setup->state();
  EXPECT_FALSE(before.screen);
  EXPECT_EQ(before.setup, "install_gnome_extension");

  auto installed = setup->install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(installed->screen);
  EXPECT_EQ(installed->setup, "log_in_again");
  EXPECT_TRUE(fs::exists(dir / "metadata.json"));
  EXPECT_TRUE(fs::exists(dir / "extension.js"));
  EXPECT_EQ(testing::read_file(dir / "allowed-program"), self_path() + "\n");
  const auto [ok, enabled] = run("gsettings get org.gnome.shell enabled-extensions");
  EXPECT_NE(enabled.find(kUuid), std::string::npos) << enabled;

  EXPECT_EQ(setup->state().setup, "log_in_again") << "the shell loads it only at the next log-in";
  // A second install changes nothing.
  auto again = setup->install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->setup, "log_in_again");
}

TEST_F(GnomeWithExtension, SetUpHasNothingLeftToDo) {
  auto setup = platform::make_session_capture_setup(self_path());
  const auto state = setup->state();
  EXPECT_TRUE(state.screen);
  EXPECT_EQ(state.setup, "not_needed");
  auto installed = setup->install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->screen);
  EXPECT_EQ(installed->setup, "not_needed");
}

TEST_F(GnomeWithExtension, WaylandAndX11WindowsInFrontTheirTitlesAndPictures) {
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("front window: GNOME Shell extension"), std::string::npos) << ws.sources;

  auto foot = wayland_window("vantrel.native", "a native window");
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.native") << (front ? front->app_name : "none");
  EXPECT_EQ(front->title, "a native window");
  EXPECT_EQ(front->pid, foot->pid());

  // The title as the window changes it, through the extension's signal.
  { std::ofstream("/tmp/vantrel-gnome-title-vantrel.native") << "a new title"; }
  front = front_when(*ws.windows, [](const auto& w) { return w.title == "a new title"; });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->title, "a new title");

  // Its picture, taken by the shell, at the window's size.
  auto picture = picture_of(*ws.images, front->window_id);
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->width, 100u);
  EXPECT_GT(picture->height, 100u);
  EXPECT_EQ(picture->bgra.size(), size_t{picture->width} * picture->height * 4);

  // An X11 window in front is read through X11 as before.
  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  const auto x_id = static_cast<uint32_t>(x->id());
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(front && front->app_name == "VantrelX11App");
  EXPECT_EQ(front->window_id, x_id);
  EXPECT_EQ(front->title, "an X11 window");
  picture = picture_of(*ws.images, front->window_id);
  ASSERT_TRUE(picture) << "XWayland's windows are read through X11 while the extension runs";
  EXPECT_EQ(picture->width, 400u);
  EXPECT_EQ(picture->height, 300u);

  // A picture of a window no longer in front is refused.
  x.reset();
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.native");
  EXPECT_FALSE(picture_of(*ws.images, x_id));
}

TEST_F(GnomeWithExtension, OnlyTheProgramMayAskForPictures) {
  const auto [ok, out] = run(
      "gdbus call --session -d example.vantrel.AgentShell -o /example/vantrel/AgentShell "
      "-m example.vantrel.AgentShell.PictureFocusedWindow 1");
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel
