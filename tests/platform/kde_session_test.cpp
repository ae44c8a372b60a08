// The window in front, its pictures and the capture set-up on a real KDE
// Plasma session (kwin_wayland 5.27 with XWayland, started by
// tests/platform/kde_wayland.sh): native Wayland windows through the
// program's KWin script, XWayland's through X11, pictures through KWin's
// ScreenShot2 once a desktop file names the program. Without
// VANTREL_KDE_SESSION, and on the X11 display of the other tests, these
// are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "platform/dbus/session_bus.h"
#include "platform/kde/kde.h"
#include "platform/kde/kwin_screenshot.h"
#include "platform/kde/kwin_script.h"
#include "platform/platform.h"
#include "platform/session_checks.h"
#include "platform/test_x11_window.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/shell_command.h"
#include "support/temp_home.h"
#include "support/tray_session.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::answer;
using testing::env_of;
using testing::front_when;
using testing::picture_of;
using testing::x11_window;
using testing::run_shell;
using testing::TestDisplay;
using testing::TestWindow;

const char* kWindowScript = VANTREL_TEST_DATA_DIR "/../platform/kde_window.py";

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::map<std::string, std::string> session_env() {
  return {{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")}, {"WAYLAND_DISPLAY", env_of("WAYLAND_DISPLAY")}};
}

// A native Wayland window with an app id and a title of ours; it takes a
// new title from title_file(app_id).
std::string title_file(const std::string& app_id) { return "/tmp/vantrel-kde-title-" + app_id + "-" + std::to_string(getpid()); }
std::unique_ptr<ChildProcess> native_window(const std::string& app_id, const std::string& title) {
  auto w = std::make_unique<ChildProcess>("/usr/bin/python3",
                                          std::vector<std::string>{kWindowScript, app_id, title, title_file(app_id)},
                                          fs::path(env_of("HOME")), session_env());
  EXPECT_TRUE(testing::eventually([&] { return w->out().find("shown") != std::string::npos; }, std::chrono::seconds(20)))
      << w->output();
  return w;
}


std::string kwin_call(const std::string& method, const std::string& args) {
  return run_shell("gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting." + method + " " + args).second;
}
bool script_loaded(const std::string& plugin) { return kwin_call("isScriptLoaded", plugin).find("true") != std::string::npos; }

class Kde : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_of("VANTREL_KDE_SESSION") != "1") GTEST_SKIP() << "not in the KDE session";
    ASSERT_EQ(platform::current_session_kind(), platform::SessionKind::kde_wayland);
  }
};

TEST_F(Kde, NativeAndXWaylandWindowsInFrontWithTheirTitles) {
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("front window: KWin script (XWayland windows through X11)"), std::string::npos)
      << ws.sources;
  auto native = native_window("vantrel.native", "a native window");
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.native") << (front ? front->app_name : "none");
  EXPECT_EQ(front->title, "a native window");
  EXPECT_EQ(front->pid, native->pid());

  // The title as the window changes it.
  { std::ofstream(title_file("vantrel.native")) << "a new title"; }
  front = front_when(*ws.windows, [](const auto& w) { return w.title == "a new title"; });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->app_name, "vantrel.native");
  EXPECT_EQ(front->title, "a new title");

  // A window of XWayland is read through X11 as before: its X window,
  // process and icon.
  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  long icon[2 + 16 * 16] = {16, 16};
  for (int i = 0; i < 16 * 16; ++i) icon[2 + i] = 0xFF3366CC;
  x->set_property("_NET_WM_ICON", XA_CARDINAL, 32, icon, 2 + 16 * 16);
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(front && front->app_name == "VantrelX11App") << (front ? front->app_name : "none");
  EXPECT_EQ(front->window_id, static_cast<uint32_t>(x->id()));
  EXPECT_EQ(front->title, "an X11 window");
  EXPECT_EQ(front->pid, getpid());
  const auto data_url = ws.windows->window_icon(*front);
  ASSERT_TRUE(data_url);
  EXPECT_EQ(data_url->rfind("data:image/png;base64,", 0), 0u);

  // Back to the native window: never the compositor.
  x.reset();
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.native") << (front ? front->app_name : "none");
  EXPECT_NE(front->app_name, "kwin_wayland");
}

// A native window's icon is its desktop entry's (as an XWayland window's is
// X11's, above).
TEST_F(Kde, ANativeWindowsIconComesFromItsDesktopEntry) {
  testing::TempDir data;
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  const std::string expected =
      testing::install_app_icon(data.path(), "vantrel.iconic.desktop", "Icon=vantrel-iconic", "vantrel-iconic");
  auto ws = platform::make_session_window_system();
  auto native = native_window("vantrel.iconic", "a window with an icon");
  auto front = front_when(*ws.windows, [](const auto& w) { return w.title == "a window with an icon"; });
  ASSERT_TRUE(front && front->title == "a window with an icon") << (front ? front->title : "none");
  EXPECT_EQ(ws.windows->window_icon(*front).value_or(""), expected);
}

// Another program on the bus can't pass a window off as the one in front:
// neither by calling the receiver itself, nor through a KWin script of its
// own (whose calls come from KWin's connection, but without the secret).
TEST_F(Kde, NoOtherProgramCanReportAWindow) {
  platform::kde::KWinScript script;
  auto native = native_window("vantrel.real", "the real window");
  ASSERT_TRUE(testing::eventually([&] {
    auto a = script.active();
    return a && *a && (*a)->resource_class == "vantrel.real";
  }));
  const std::string receiver = g_dbus_connection_get_unique_name(script.bus());

  const auto [called, refusal] =
      run_shell("gdbus call --session -d " + receiver +
                " -o /example/vantrel/AgentKWin -m example.vantrel.AgentKWin.Window x '{1}' forged forged.app forged '' 1 0");
  EXPECT_FALSE(called);
  EXPECT_NE(refusal.find("AccessDenied"), std::string::npos) << refusal;

  // The forger's script then tells a witness that it ran.
  const std::string witness_code =
      "from gi.repository import Gio, GLib\n"
      "bus = Gio.bus_get_sync(Gio.BusType.SESSION)\n"
      "node = Gio.DBusNodeInfo.new_for_xml('<node><interface name=\"example.Witness\"><method name=\"Ran\"/>"
      "</interface></node>')\n"
      "def on_call(c, sender, path, iface, method, params, inv):\n"
      "    print('ran', flush=True); inv.return_value(None)\n"
      "bus.register_object('/w', node.interfaces[0], on_call, None, None)\n"
      "Gio.bus_own_name_on_connection(bus, 'example.vantrel.Witness', 0, lambda *a: print('owned', flush=True), None)\n"
      "GLib.MainLoop().run()\n";
  ChildProcess witness("/usr/bin/python3", {"-c", witness_code}, fs::path(env_of("HOME")), session_env());
  ASSERT_TRUE(testing::eventually([&] { return witness.out().find("owned") != std::string::npos; }))
      << witness.output();
  const fs::path js = fs::path(env_of("HOME")) / "forger.js";
  std::ofstream(js) << "callDBus(\"" << receiver
                    << "\", \"/example/vantrel/AgentKWin\", \"example.vantrel.AgentKWin\", \"Window\", \"guess\", "
                       "\"{2}\", \"forged by a script\", \"forged.script\", \"forged\", \"\", \"1\", \"0\");\n"
                       "callDBus(\"example.vantrel.Witness\", \"/w\", \"example.Witness\", \"Ran\");\n";
  const std::string loaded = kwin_call("loadScript", js.string() + " vantrel-test-forger");
  std::string id;
  for (const char c : loaded)
    if (c >= '0' && c <= '9') id += c;
  ASSERT_FALSE(id.empty()) << loaded;
  // KWin 6 names the script's object /Scripting/Script{id}, KWin 5 /{id}.
  if (!run_shell("gdbus call --session -d org.kde.KWin -o /Scripting/Script" + id + " -m org.kde.kwin.Script.run").first)
    run_shell("gdbus call --session -d org.kde.KWin -o /" + id + " -m org.kde.kwin.Script.run");
  ASSERT_TRUE(testing::eventually([&] { return witness.out().find("ran") != std::string::npos; }))
      << witness.output();
  for (int i = 0; i < 10; ++i) {
    auto a = script.active();
    ASSERT_TRUE(a && *a) << (a ? "nothing in front" : a.error());
    EXPECT_EQ((*a)->resource_class, "vantrel.real");
    EXPECT_EQ((*a)->caption, "the real window");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kwin_call("unloadScript", "vantrel-test-forger");
}

// Two windows of XWayland switched faster than X11's active window
// follows KWin's: each is read under one name, its class as X11 spells it,
// whichever source tells of the switch first (KWin's own copy of the class
// is lower-cased).
TEST_F(Kde, AnXWaylandWindowHasOneNameHoweverFastTheWindowsSwitch) {
  auto ws = platform::make_session_window_system();
  TestDisplay display;
  ASSERT_TRUE(display.get());
  TestWindow mixed(display, 400, 300), other(display, 400, 300);
  mixed.set_class("mixed", "MixedCase");
  mixed.set_utf8_title("mixed");
  other.set_class("other", "OtherApp");
  other.set_utf8_title("other");
  mixed.map();
  other.map();
  ASSERT_TRUE(mixed.activate());
  const auto first = front_when(*ws.windows, [](const auto& w) { return w.app_name == "MixedCase"; });
  ASSERT_TRUE(first && first->app_name == "MixedCase") << (first ? first->app_name : "none");

  // The switches come from a connection of their own, without waiting for
  // either to take effect.
  std::atomic<bool> done{false};
  std::thread switcher([&, ids = std::array<Window, 2>{mixed.id(), other.id()}] {
    TestDisplay own;
    for (int i = 0; !done; ++i) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = ids[i % 2];
      ev.xclient.message_type = own.atom("_NET_ACTIVE_WINDOW");
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;
      XSendEvent(own.get(), own.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XFlush(own.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(25 + (i * 37) % 76));
    }
  });
  std::map<std::string, int> names;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = ws.windows->front_window()) ++names[w->app_name];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  switcher.join();
  std::string seen;
  for (const auto& [name, n] : names) seen += name + " x" + std::to_string(n) + "; ";
  EXPECT_GT(names["MixedCase"], 20) << seen;
  EXPECT_GT(names["OtherApp"], 20) << seen;
  EXPECT_EQ(names.size(), 2u) << seen;
}

// A window seen in front, then closed: KWin's report of it says it is gone,
// for a native window and for one of XWayland; another stays open.
TEST_F(Kde, AClosedWindowIsToldGone) {
  auto ws = platform::make_session_window_system();
  auto staying = native_window("vantrel.staying", "a window that stays");
  auto native = native_window("vantrel.closing", "a window that goes");
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.closing"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.closing");
  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  auto x_front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(x_front && x_front->app_name == "VantrelX11App");
  EXPECT_TRUE(ws.windows->window_open(*front));
  EXPECT_TRUE(ws.windows->window_open(*x_front));

  native->send_signal(SIGTERM);
  ASSERT_TRUE(native->wait(std::chrono::seconds(10)));
  x.reset();
  EXPECT_TRUE(testing::eventually([&] {
    (void)ws.windows->front_window();
    return !ws.windows->window_open(*front) && !ws.windows->window_open(*x_front);
  }));
  EXPECT_FALSE(ws.windows->window_open(*front));
  EXPECT_FALSE(ws.windows->window_open(*x_front));
  auto stay_front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.staying"; });
  ASSERT_TRUE(stay_front && stay_front->app_name == "vantrel.staying");
  EXPECT_TRUE(ws.windows->window_open(*stay_front));
}

// Unloaded by someone mid-run: no reading (never the window it reported
// last), then the script is loaded again and reports. Unloaded at the end;
// a program that ended without unloading it has its script unload itself.
TEST_F(Kde, AScriptUnloadedMidRunIsNoReadingThenLoadedAgain) {
  auto native = native_window("vantrel.steady", "a steady window");
  platform::kde::KWinScript script;
  ASSERT_TRUE(testing::eventually([&] {
    auto a = script.active();
    return a && *a && (*a)->resource_class == "vantrel.steady";
  }));
  const std::string first = script.plugin_name();
  ASSERT_TRUE(script_loaded(first));
  kwin_call("unloadScript", first);
  ASSERT_FALSE(script_loaded(first));
  bool no_reading = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto a = script.active();
        if (!a) no_reading = true;
        return no_reading && a && *a && (*a)->resource_class == "vantrel.steady";
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(no_reading);
  const std::string second = script.plugin_name();
  EXPECT_NE(second, first);
  EXPECT_TRUE(script_loaded(second));

  // Ended properly: unloaded.
  std::string ended;
  {
    platform::kde::KWinScript ending;
    ASSERT_TRUE(ending.running());
    ended = ending.plugin_name();
    ASSERT_TRUE(script_loaded(ended));
  }
  EXPECT_FALSE(script_loaded(ended));
}

// A runtime folder that is named but not there: the script's file goes to
// the data folder, and the script runs. Where no folder takes it, the log
// says that, not that KWin failed.
TEST_F(Kde, TheScriptFileGoesToTheDataFolderWithoutARuntimeFolder) {
  auto native = native_window("vantrel.fallback", "a window seen all the same");
  const fs::path missing = fs::path(env_of("HOME")) / "no-runtime-folder";
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", missing.string());
  {
    ::testing::internal::CaptureStderr();
    platform::kde::KWinScript script;
    EXPECT_TRUE(testing::eventually([&] {
      auto a = script.active();
      return a && *a && (*a)->resource_class == "vantrel.fallback";
    }));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("front window on KDE: the KWin script reports"), std::string::npos) << said;
    EXPECT_EQ(said.find("no KWin script"), std::string::npos) << said;
  }
  // The data folder can't be made either: a file stands in its way.
  testing::TempDir blocked_home;
  std::ofstream(blocked_home.path() / "Library") << "not a folder\n";
  testing::ScopedEnv home("HOME", blocked_home.path().string());
  ::testing::internal::CaptureStderr();
  platform::kde::KWinScript script;
  EXPECT_FALSE(script.active());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("front window on KDE: no KWin script (the script's file could not be written (" +
                      missing.string() + ": "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(blocked_home.path().string() + "/Library/Application Support/vantrel: "), std::string::npos)
      << said;
  EXPECT_EQ(said.find("KWin did not"), std::string::npos) << said;
}

TEST_F(Kde, AScriptWhoseProgramEndedUnloadsItself) {
  auto holder = std::make_unique<ChildProcess>(self_path(), std::vector<std::string>{"--gtest_filter=KdeHolder.*"},
                                               fs::path(env_of("HOME")),
                                               std::map<std::string, std::string>{
                                                   {"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")},
                                                   {"VANTREL_KDE_SESSION", "1"},
                                                   {"VANTREL_KDE_HOLD", "1"}});
  std::string plugin;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string out = holder->out();
        const size_t at = out.find("plugin ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        plugin = out.substr(at + 7, out.find('\n', at) - at - 7);
        return true;
      },
      std::chrono::seconds(20)))
      << holder->output();
  ASSERT_TRUE(script_loaded(plugin));
  holder->send_signal(SIGKILL);
  holder->wait(std::chrono::seconds(5));
  EXPECT_TRUE(testing::eventually([&] { return !script_loaded(plugin); }, std::chrono::seconds(15)));
}

// The child of the test above: loads the script, says its name, waits.
TEST(KdeHolder, HoldsTheScript) {
  if (env_of("VANTREL_KDE_HOLD") != "1") GTEST_SKIP() << "only as the child of a test";
  platform::kde::KWinScript script;
  ASSERT_TRUE(script.running());
  std::printf("plugin %s\n", script.plugin_name().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Pictures: none while no desktop file names the program (the set-up code
// says what to do), then, set up, a picture of every window in front.
TEST_F(Kde, PicturesOnceTheSetUpNamesTheProgram) {
  const auto permission = platform::kde::kde_permission_file(self_path());
  ASSERT_TRUE(permission);
  fs::remove(*permission);
  auto setup = platform::make_session_capture_setup(self_path());
  auto access = platform::make_session_screen_access();
  ASSERT_TRUE(testing::eventually([&] { return answer(setup->state()) == "no screen allow_kde_screenshots"; },
                                  std::chrono::seconds(10)))
      << answer(setup->state());
  EXPECT_FALSE(access->preflight());

  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("pictures: none until KWin allows them"), std::string::npos) << ws.sources;
  auto native = native_window("vantrel.pictured", "a pictured window");
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.pictured"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.pictured");
  EXPECT_FALSE(picture_of(*ws.images, front->window_id));

  auto installed = setup->install();
  EXPECT_EQ(answer(installed), "screen not_needed");
  const std::string entry = testing::read_file(*permission);
  EXPECT_NE(entry.find("Exec=\"" + self_path() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n"), std::string::npos) << entry;
  EXPECT_EQ(answer(setup->state()), "screen not_needed");
  EXPECT_TRUE(testing::eventually([&] { return access->preflight(); }, std::chrono::seconds(10)));

  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.pictured"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.pictured");
  auto picture = picture_of(*ws.images, front->window_id);
  ASSERT_TRUE(picture);
  EXPECT_GE(picture->width, 400u);
  EXPECT_GE(picture->height, 250u);
  EXPECT_EQ(picture->bgra.size(), size_t{picture->width} * picture->height * 4);
  size_t opaque = 0;
  for (size_t i = 3; i < picture->bgra.size(); i += 4) opaque += picture->bgra[i] == 0xFF;
  EXPECT_GT(opaque, picture->bgra.size() / 8) << "a picture of the window, not an empty one";

  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "VantrelX11App"; });
  ASSERT_TRUE(front && front->app_name == "VantrelX11App");
  picture = picture_of(*ws.images, front->window_id);
  ASSERT_TRUE(picture) << "XWayland's windows are read through X11 while KWin allows pictures";
  EXPECT_EQ(picture->width, 400u);
  EXPECT_EQ(picture->height, 300u);
  // A picture of a window no longer in front is refused.
  const auto x_id = front->window_id;
  x.reset();
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.pictured"; });
  EXPECT_FALSE(picture_of(*ws.images, x_id));
  fs::remove(*permission);
}

// A desktop file naming `program` for ScreenShot2, as builds before kept
// one for whichever copy set up last.
void write_permission(const fs::path& file, const std::string& program) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Vantrel screen capture\n"
                         "Comment=Lets KWin take the window pictures that Vantrel records\nExec=\""
                      << program << "\"\nNoDisplay=true\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
}

// What a copy of this program at `program` says in a run of its own
// (KdeCopy below): its set-up's state before, its install where needed,
// and the size of its picture of the window in front.
// With `replace`, the copy's file is replaced by a new build once it has
// taken its picture, and it tells what its set-up says then.
std::string run_copy(const fs::path& program, bool replace = false) {
  auto env = session_env();
  env["VANTREL_KDE_COPY"] = "1";
  if (!env_of("XDG_DATA_HOME").empty()) env["XDG_DATA_HOME"] = env_of("XDG_DATA_HOME");
  const fs::path replaced = program.string() + ".replaced";
  if (replace) env["VANTREL_KDE_COPY_REPLACED"] = replaced.string();
  ChildProcess copy(program, {"--gtest_filter=KdeCopy.*"}, fs::path(env_of("HOME")), env);
  if (replace) {
    EXPECT_TRUE(testing::eventually([&] { return copy.out().find("copy: picture") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << copy.output();
    // As an update installs: the new file written beside it, renamed over it.
    const fs::path next = program.string() + ".new";
    fs::copy_file(self_path(), next, fs::copy_options::overwrite_existing);
    fs::rename(next, program);
    std::ofstream(replaced) << "replaced\n";
  }
  const auto ended = copy.wait(std::chrono::seconds(60));
  if (!ended) return "still running: " + copy.output();
  std::string said;
  std::istringstream lines(ended->out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("copy: ", 0) == 0) said += line.substr(6) + "; ";
  return ended->exit_status == 0 ? said : said + "failed: " + ended->out + ended->err;
}

TEST(KdeCopy, SetsUpAndTakesAPicture) {
  if (env_of("VANTREL_KDE_COPY") != "1") GTEST_SKIP() << "only as the child of a test";
  auto setup = platform::make_session_capture_setup(self_path());
  const std::string before = answer(setup->state());
  std::printf("copy: %s\n", before.c_str());
  if (before != "screen not_needed") std::printf("copy: installed %s\n", answer(setup->install()).c_str());
  auto ws = platform::make_session_window_system();
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.copies"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.copies");
  auto picture = picture_of(*ws.images, front->window_id);
  std::printf("copy: %s\n", picture && picture->width >= 400 ? "picture" : "no picture");
  std::fflush(stdout);
  // Then, once its file has been replaced by a new build, the set-up again.
  const fs::path replaced = env_of("VANTREL_KDE_COPY_REPLACED");
  if (replaced.empty()) return;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(replaced); }, std::chrono::seconds(30)));
  std::printf("copy: replaced: %s; %s\n", answer(setup->state()).c_str(), answer(setup->install()).c_str());
  std::fflush(stdout);
}

// Two copies of the program at two paths each keep their own permission,
// whichever set up last; a builds-before file of one name is taken over by
// the copy it names and rewritten by an older build without harm to the
// others; a copy that no longer exists loses its file.
TEST_F(Kde, EachCopyKeepsItsPermissionBesideTheOthers) {
  const fs::path home = env_of("HOME");
  const fs::path a = home / "copy-a/vantrel-agent", b = home / "copy-b/vantrel-agent",
                 gone = home / "copy-gone/vantrel-agent";
  for (const auto& copy : {a, b}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(self_path(), copy, fs::copy_options::overwrite_existing);
  }
  const auto own_a = platform::kde::kde_permission_file(a.string());
  const auto own_b = platform::kde::kde_permission_file(b.string());
  const auto own_gone = platform::kde::kde_permission_file(gone.string());
  ASSERT_TRUE(own_a && own_b && own_gone);
  EXPECT_NE(*own_a, *own_b);
  const fs::path shared = own_a->parent_path() / "vantrel-agent-screenshots.desktop";
  // KWin reads the folder of desktop files as a whole: once it allows this
  // program by a file written with them (and refused it before), it has
  // read those too.
  const auto own_test = platform::kde::kde_permission_file(self_path());
  auto bus = platform::dbus::open_session_bus();
  const auto access = [&] { return platform::kde::screenshot_access(bus.get()); };
  fs::remove(*own_test);
  ASSERT_TRUE(testing::eventually([&] { return access() == platform::kde::ScreenshotAccess::refused; },
                                  std::chrono::seconds(20)));
  write_permission(shared, a.string());
  write_permission(*own_gone, gone.string());
  write_permission(*own_test, self_path());
  ASSERT_TRUE(testing::eventually([&] { return access() == platform::kde::ScreenshotAccess::allowed; },
                                  std::chrono::seconds(20)));
  fs::remove(*own_test);
  auto window = native_window("vantrel.copies", "a window of two copies");

  EXPECT_EQ(run_copy(a), "screen not_needed; picture; ");
  EXPECT_TRUE(fs::exists(*own_a));
  EXPECT_FALSE(fs::exists(shared)) << "taken over by the copy it named";
  EXPECT_EQ(run_copy(b), "no screen allow_kde_screenshots; installed screen not_needed; picture; ");
  EXPECT_FALSE(fs::exists(*own_gone)) << "the file of a copy that no longer exists";
  // An older build of copy b sets up again, under the one name.
  write_permission(shared, b.string());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run_copy(a), "screen not_needed; picture; ");
    EXPECT_EQ(run_copy(b), "screen not_needed; picture; ");
  }
  EXPECT_NE(testing::read_file(*own_a).find("Exec=\"" + a.string() + "\"\n"), std::string::npos);
  EXPECT_NE(testing::read_file(*own_b).find("Exec=\"" + b.string() + "\"\n"), std::string::npos);
  for (const auto& file : {*own_a, *own_b, shared}) fs::remove(file);
}

// A copy whose file an update replaced while it ran: KWin knows it by the
// old, deleted file, which no desktop file can name. Its set-up says to
// start it again; started again, it takes pictures at once.
TEST_F(Kde, ACopyReplacedWhileRunningIsToldToStartAgain) {
  const fs::path copy = fs::path(env_of("HOME")) / "copy-updated/vantrel-agent";
  fs::create_directories(copy.parent_path());
  fs::copy_file(self_path(), copy, fs::copy_options::overwrite_existing);
  auto window = native_window("vantrel.copies", "a window of an updated copy");
  EXPECT_EQ(run_copy(copy, true),
            "no screen allow_kde_screenshots; installed screen not_needed; picture; replaced: no screen "
            "allow_kde_screenshots; error: Vantrel was updated while it was running — quit it and start it again, "
            "and KDE lets it take screenshots; ");
  EXPECT_EQ(run_copy(copy), "screen not_needed; picture; ");
  fs::remove(*platform::kde::kde_permission_file(copy.string()));
}


// The widget shown again from the tray leaves the focus where it is, also
// once the window that had it closes (KWin then gives the focus to the
// newest window of its focus chain: before, that was the widget).
TEST_F(Kde, TheWidgetShownFromTheTrayLeavesTheUsersWindowTheFocus) {
  testing::TempDir agent_home;  // the program's HOME
  // Paired, so that the widget starts as the dot: signed out, the sign-in
  // panel is presented with the focus once its page has loaded, which on a
  // busy machine may come after the user's window below has opened.
  {
    Config config = default_config();
    config.device_token = "vant_kde_focus";
    const fs::path dir = agent_home.path() / "Library/Application Support/vantrel";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config_to_pretty_json(config);
  }
  ChildProcess host("/usr/bin/python3", {VANTREL_TEST_DATA_DIR "/../support/tray_probe.py", "host"},
                    fs::path(env_of("HOME")), session_env());
  ASSERT_TRUE(testing::eventually([&] { return host.out().find("ready") != std::string::npos; }))
      << host.output();
  auto env = session_env();
  env["VANTREL_NO_AUTO_UPDATE"] = "1";
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, agent_home.path(), env);
  std::string failure;
  const auto menu_has = [&](const std::string& label) {
    auto menu = testing::tray_probe({"menu"}, {}, &failure);
    return menu && menu->find(label) != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return menu_has("Hide floating widget"); }, std::chrono::seconds(60)))
      << failure << agent.output();

  platform::kde::KWinScript kwin;
  const auto active_class = [&] {
    auto a = kwin.active();
    return a && *a ? (*a)->resource_class : std::string();
  };
  auto user = native_window("vantrel.user", "the user's window");
  ASSERT_TRUE(testing::eventually([&] { return active_class() == "vantrel.user"; })) << active_class();
  ASSERT_TRUE(testing::tray_probe({"click", "Hide floating widget"}, {}, &failure)) << failure;
  ASSERT_TRUE(testing::eventually([&] { return menu_has("Show floating widget"); }));
  // A short-lived window has the focus while the widget comes back, as the
  // tray's own menu does when the user picks the item.
  auto menu = native_window("vantrel.menu", "a menu");
  ASSERT_TRUE(testing::eventually([&] { return active_class() == "vantrel.menu"; })) << active_class();
  ASSERT_TRUE(testing::tray_probe({"click", "Show floating widget"}, {}, &failure)) << failure;
  ASSERT_TRUE(testing::eventually([&] { return menu_has("Hide floating widget"); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // shown
  EXPECT_EQ(active_class(), "vantrel.menu");
  menu.reset();
  // On its way from a closed window to the next one KWin has no active
  // window for a moment: the focus has gone on once another window has it.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string now = active_class();
    return !now.empty() && now != "vantrel.menu";
  })) << "nothing active after the menu window closed: " << active_class();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(active_class(), "vantrel.user") << "the focus went elsewhere";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  agent.send_signal(SIGTERM);
  agent.wait(std::chrono::seconds(15));
}

}  // namespace
}  // namespace vantrel
