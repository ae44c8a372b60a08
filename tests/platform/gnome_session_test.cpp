// The window system and the capture set-up on a real GNOME Shell 43 Wayland
// session (tests/support/gnome_session.sh, started by
// tests/platform/gnome_wayland.sh): first without the program's shell
// extension, which the set-up then installs for the user, then at the next
// log-in with it, then with a copy of the other form, then with one that is
// broken. VANTREL_GNOME_STAGE names the stage ("without", "with",
// "outdated", "broken");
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
#include "platform/session_checks.h"
#include "platform/test_x11_window.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/shell_command.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::answer;
using testing::env_of;
using testing::front_when;
using testing::picture_of;
using testing::x11_window;
using testing::TestDisplay;
using testing::TestWindow;

constexpr const char* kUuid = "vantrel-agent@vantrel.example";

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

using testing::run_shell;
std::pair<bool, std::string> run(const std::string& command) { return run_shell(command); }

// Input through mutter's RemoteDesktop API (gnome_probe.py).
void input(const std::string& steps) {
  const auto [ok, out] = run("/usr/bin/python3 " + env_of("VANTREL_GNOME_PROBE") + " input '" + steps + "'");
  ASSERT_TRUE(ok) << out;
}
void press_key(int code) { input("key:" + std::to_string(code)); }

// A native Wayland window: foot with an application id and a title of ours.
// Its shell takes a new title from title_file(app_id) once the file is
// there (in the session's own runtime folder: a name in /tmp would be one
// that test runs side by side share).
std::string title_file(const std::string& app_id) { return env_of("XDG_RUNTIME_DIR") + "/vantrel-title-" + app_id; }
std::unique_ptr<ChildProcess> wayland_window(const std::string& app_id, const std::string& title) {
  const std::string script =
      "while :; do if [ -f \"$VANTREL_NEW_TITLE\" ]; then printf '\\033]2;%s\\007' \"$(cat \"$VANTREL_NEW_TITLE\")\";"
      " rm -f \"$VANTREL_NEW_TITLE\"; fi; sleep 0.1; done";
  return std::make_unique<ChildProcess>(
      "/usr/bin/foot", std::vector<std::string>{"--app-id=" + app_id, "--title=" + title, "sh", "-c", script},
      fs::path(env_of("HOME")),
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")},
                                         {"VANTREL_NEW_TITLE", title_file(app_id)}});
}


class GnomeStage : public ::testing::Test {
 protected:
  void require(const char* stage) {
    if (env_of("VANTREL_GNOME_STAGE") != stage) GTEST_SKIP() << "not in the GNOME session's stage " << stage;
    ASSERT_EQ(platform::current_session_kind(), platform::SessionKind::gnome_wayland);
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

class GnomeOutdatedExtension : public GnomeStage {
 protected:
  void SetUp() override { require("outdated"); }
};

class GnomeBrokenExtension : public GnomeStage {
 protected:
  void SetUp() override { require("broken"); }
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

// The extension's name held by something that answers nothing: a set-up
// that did not work, never one with nothing left to do.
TEST_F(GnomeWithoutExtension, ANameThatAnswersNothingIsAFailedSetUp) {
  auto holder = std::make_unique<ChildProcess>(
      "/usr/bin/python3", std::vector<std::string>{env_of("VANTREL_GNOME_PROBE"), "hold", "example.vantrel.AgentShell"},
      fs::path(env_of("HOME")), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")}});
  ASSERT_TRUE(testing::eventually([&] { return holder->out().find("held") != std::string::npos; },
                                  std::chrono::seconds(10)))
      << holder->output();
  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(answer(setup->state()), "no screen failed");
  EXPECT_EQ(answer(setup->install()), "no screen failed");
  holder.reset();
  EXPECT_TRUE(testing::eventually([] {
    return run("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
               "-m org.freedesktop.DBus.NameHasOwner example.vantrel.AgentShell")
               .second.find("false") != std::string::npos;
  }));
}

// The files of the extension's `form` as the build made them.
std::string form_file(const std::string& form, const std::string& name) {
  return testing::read_file(fs::path(VANTREL_GNOME_EXTENSION_FORMS) / form / kUuid / name);
}

TEST_F(GnomeWithoutExtension, SetUpInstallsTheExtensionForTheNextLogIn) {
  const fs::path dir = fs::path(env_of("HOME")) / ".local/share/gnome-shell/extensions" / kUuid;
  fs::remove_all(dir);
  // Left from another version: files of its own, and a program long gone.
  fs::create_directories(dir / "schemas");
  std::ofstream(dir / "prefs.js") << "// another version's preferences\n";
  std::ofstream(dir / "schemas/gschemas.compiled") << "x";
  std::ofstream(dir / "allowed-program") << "/opt/gone/vantrel-agent\n";
  auto setup = platform::make_session_capture_setup(self_path());
  auto before = setup->state();
  EXPECT_FALSE(before.screen);
  EXPECT_EQ(before.setup, "install_gnome_extension");
  // The user's extensions switched off as a whole: installing turns them on,
  // and says so.
  ASSERT_TRUE(run("gsettings set org.gnome.shell disable-user-extensions true").first);

  auto installed = setup->install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(installed->screen);
  EXPECT_EQ(installed->setup, "log_in_again_extensions_on");
  // GNOME Shell 43 loads the legacy form; the folder is written whole.
  EXPECT_EQ(testing::read_file(dir / "extension.js"), form_file("legacy", "extension.js"));
  EXPECT_EQ(testing::read_file(dir / "metadata.json"), form_file("legacy", "metadata.json"));
  EXPECT_FALSE(fs::exists(dir / "prefs.js"));
  EXPECT_FALSE(fs::exists(dir / "schemas"));
  EXPECT_EQ(testing::read_file(dir / "allowed-program"), self_path() + "\n");
  const std::string log = testing::read_file(fs::path(env_of("HOME")) / "Library/Application Support/vantrel/agent.log");
  EXPECT_NE(log.find("GNOME's user extensions were switched off; switched them on"), std::string::npos) << log;
  const auto [ok, enabled] = run("gsettings get org.gnome.shell enabled-extensions");
  EXPECT_NE(enabled.find(kUuid), std::string::npos) << enabled;
  EXPECT_EQ(run("gsettings get org.gnome.shell disable-user-extensions").second, "false\n");

  EXPECT_EQ(setup->state().setup, "log_in_again") << "the shell loads it only at the next log-in";
  // A second install changes nothing.
  auto again = setup->install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->setup, "log_in_again");
}

TEST_F(GnomeWithExtension, SetUpHasNothingLeftToDo) {
  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(answer(setup->state()), "screen not_needed");
  EXPECT_EQ(answer(setup->install()), "screen not_needed");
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
  { std::ofstream(title_file("vantrel.native")) << "a new title"; }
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
  const platform::FrontWindow x_front = *front;
  x.reset();
  front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front && front->app_name == "vantrel.native");
  EXPECT_FALSE(picture_of(*ws.images, x_id));

  // Closed windows are told gone: the X11 one by X11's window list, the
  // native one by the shell's.
  EXPECT_FALSE(ws.windows->window_open(x_front));
  EXPECT_TRUE(ws.windows->window_open(*front));
  foot->send_signal(SIGTERM);
  ASSERT_TRUE(foot->wait(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::eventually([&] {
    (void)ws.windows->front_window();
    return !ws.windows->window_open(*front);
  }));
}

// The newest uploaded record of each segment of `app` (copies of an open
// segment share its start), oldest segment first.
std::vector<ojson> segments_of(const testing::StandInService& service, const std::string& app) {
  std::vector<ojson> out;
  for (const auto& r : service.requests_to("/api/ingest")) {
    const ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("segments")) continue;
    for (const auto& seg : body["segments"]) {
      if (seg.value("appName", "") != app) continue;
      bool replaced = false;
      for (auto& kept : out)
        if (kept["start"] == seg["start"]) kept = seg, replaced = true;
      if (!replaced) out.push_back(seg);
    }
  }
  return out;
}

// Every uploaded segment, for failure messages.
std::string uploaded(const testing::StandInService& service) {
  std::string out;
  for (const auto& r : service.requests_to("/api/ingest")) out += r.body + "\n";
  return out;
}

// The desktop program on this session, as a user would run it, with a
// native application in front: its segments name that application and
// title, a switch to an X11 window ends one segment and starts the next,
// screenshots of the Wayland window are uploaded, and the idle time is the
// user's own: idle after 120 s without input, active again after a key.
TEST_F(GnomeWithExtension, TheProgramRecordsTheNativeApplicationItsTitleScreenshotsAndIdleTime) {
  // The program's set-up step names it among the extension's programs.
  auto named = platform::make_session_capture_setup(VANTREL_AGENT_BINARY)->install();
  ASSERT_TRUE(named) << named.error();

  testing::StandInService service(testing::StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), testing::StandInService::kBuiltInPort);
  service.always("POST", "/api/ingest", testing::Reply{200, "{}"});
  service.always("POST", "/api/uploads/screenshot",
                 testing::Reply{200, R"({"url":")" + service.url() + R"(/storage/shot","key":"shot-key"})"});
  service.always("PUT", "/storage/shot", testing::Reply{200, ""});

  const fs::path home = env_of("HOME");
  Config config = default_config();
  config.device_token = "vant_gnome_token";
  config.tracking = true;
  config.screenshots = true;
  config.ocr = false;
  const fs::path data = home / "Library/Application Support/vantrel";
  fs::create_directories(data);
  std::ofstream(data / "config.json") << config_to_pretty_json(config);
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home,
                     // Its windows through XWayland: as native Wayland windows
                     // mutter gives the widget the focus back whenever it loses it.
                     {{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")}, {"GDK_BACKEND", "x11"},
                      {"VANTREL_NO_AUTO_UPDATE", "1"},
                      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
  const auto log = [&] { return testing::read_file(data / "agent.log"); };
  ASSERT_TRUE(testing::eventually([&] { return log().find("activity sources: ") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << agent.output();
  EXPECT_NE(log().find("activity sources: GNOME Wayland session; idle time: mutter idle monitor; front window: "
                       "GNOME Shell extension (XWayland windows through X11); pictures: GNOME Shell extension"),
            std::string::npos)
      << log();
  // Once the program's own windows are up (they take the focus when they
  // show), the user opens an application.
  ASSERT_TRUE(testing::eventually([&] { return !service.requests().empty(); }, std::chrono::seconds(60)))
      << agent.output();
  auto foot = wayland_window("vantrel.native", "a native window");
  // Should the program's widget keep the focus, the user switches to the
  // application.
  auto query = platform::make_session_window_system();
  const auto native_in_front = [&] {
    auto w = query.windows->front_window();
    return w && w->app_name == "vantrel.native";
  };
  for (int i = 0; i < 5 && !testing::eventually(native_in_front, std::chrono::seconds(3)); ++i)
    input("kdown:56;key:15;kup:56");  // Alt+Tab
  ASSERT_TRUE(native_in_front());

  // The native window's first screenshot comes at the 30th tick in front.
  ASSERT_TRUE(testing::eventually([&] { return !service.requests_to("/storage/shot").empty(); },
                                  std::chrono::seconds(90)))
      << log() << agent.output();
  const std::string jpeg = service.requests_to("/storage/shot").front().body;
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  if (const std::string keep = env_of("VANTREL_GNOME_SCREENSHOT"); !keep.empty()) std::ofstream(keep) << jpeg;

  TestDisplay display;
  ASSERT_TRUE(display.get());
  auto x = x11_window(display);
  ASSERT_TRUE(testing::eventually([&] { return !segments_of(service, "VantrelX11App").empty(); },
                                  std::chrono::seconds(60)))
      << log();
  const auto native = segments_of(service, "vantrel.native");
  ASSERT_FALSE(native.empty()) << uploaded(service);
  EXPECT_EQ(native.back().value("windowTitle", ""), "a native window");
  EXPECT_EQ(native.back().value("screenshotKey", ""), "shot-key");
  EXPECT_LE(native.back()["end"].get<std::string>(), segments_of(service, "VantrelX11App").front()["start"].get<std::string>())
      << "the switch ends one segment and starts the next";
  x.reset();

  // Away: after 120 s without input the native window's segment is idle;
  // one key and it is active again.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto segs = segments_of(service, "vantrel.native");
        return segs.size() >= 2 && segs.back().value("idleSec", 0) >= 120;
      },
      std::chrono::seconds(200)))
      << log();
  const uint64_t active_before = segments_of(service, "vantrel.native").back().value("activeSec", uint64_t{0});
  press_key(42);
  ASSERT_TRUE(testing::eventually(
      [&] { return segments_of(service, "vantrel.native").back().value("activeSec", uint64_t{0}) > active_before; },
      std::chrono::seconds(60)))
      << log();

  if (const std::string keep = env_of("VANTREL_GNOME_UPLOADS"); !keep.empty()) std::ofstream(keep) << uploaded(service);
  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended) << agent.output();
  EXPECT_EQ(ended->exit_status, 0) << agent.output();
}

// Like GNOME's own window list and screenshots, the extension answers only
// the program: another caller on the bus learns nothing.
TEST_F(GnomeWithExtension, OnlyTheProgramIsAnswered) {
  for (const std::string method : {"GetFocusedWindow", "PictureFocusedWindow 1"}) {
    const auto [ok, out] = run(
        "gdbus call --session -d example.vantrel.AgentShell -o /example/vantrel/AgentShell "
        "-m example.vantrel.AgentShell." + method);
    EXPECT_FALSE(ok) << method;
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << method << ": " << out;
  }
}

// The extension's name taken first by another process, which answers for
// anyone with a made-up application (the shell then reports the extension
// enabled while it waits behind that process): the program takes nothing
// from it, no picture is said to be possible, and the log says why; once
// that process is gone the shell's own extension is believed again.
TEST_F(GnomeWithExtension, AnotherProcessHoldingTheNameFirstIsNotBelieved) {
  const auto extensions = [](const std::string& method) {
    return run("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.gnome.Shell.Extensions." + method +
               " " + kUuid);
  };
  const auto name_held = [] {
    return run("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
               "-m org.freedesktop.DBus.NameHasOwner example.vantrel.AgentShell")
               .second.find("true") != std::string::npos;
  };
  ASSERT_TRUE(extensions("DisableExtension").first);
  ASSERT_TRUE(testing::eventually([&] { return !name_held(); }));
  auto impostor = std::make_unique<ChildProcess>(
      "/usr/bin/python3", std::vector<std::string>{env_of("VANTREL_GNOME_PROBE"), "impostor"}, fs::path(env_of("HOME")),
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", env_of("XDG_RUNTIME_DIR")}});
  ASSERT_TRUE(testing::eventually([&] { return impostor->out().find("held") != std::string::npos; },
                                  std::chrono::seconds(10)))
      << impostor->output();
  ASSERT_TRUE(extensions("EnableExtension").first);
  EXPECT_NE(extensions("GetExtensionInfo").second.find("'state': <1.0>"), std::string::npos)
      << extensions("GetExtensionInfo").second;

  // A native window in front, as the user works.
  auto foot = wayland_window("vantrel.native", "a native window");
  auto ws = platform::make_session_window_system();
  EXPECT_NE(ws.sources.find("XWayland windows only"), std::string::npos) << ws.sources;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = ws.windows->front_window()) {
      EXPECT_NE(w->app_name, "Fake");
      EXPECT_NE(w->title, "Fake title");
      EXPECT_FALSE(picture_of(*ws.images, w->window_id)) << "a picture from the other process";
      if (w->app_name == "Fake") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(answer(setup->state()), "no screen failed");
  const std::string log = testing::read_file(fs::path(env_of("HOME")) / "Library/Application Support/vantrel/agent.log");
  EXPECT_NE(log.find("example.vantrel.AgentShell is held by another process (pid " + std::to_string(impostor->pid()) +
                     "), not by GNOME Shell"),
            std::string::npos)
      << log;

  // The other process goes: the extension, waiting behind it, takes the name.
  impostor.reset();
  EXPECT_TRUE(testing::eventually([&] { return setup->state().screen; }, std::chrono::seconds(10)))
      << answer(setup->state());
  auto front = front_when(*ws.windows, [](const auto& w) { return w.app_name == "vantrel.native"; });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->title, "a native window");
}

// After an upgrade of GNOME the copy in the user's folder is of the other
// form (here the form of GNOME Shell 45 and later on a 43): the shell
// reports it out of date, and the set-up writes the form it loads.
TEST_F(GnomeOutdatedExtension, SetUpWritesTheFormTheShellLoads) {
  const fs::path dir = fs::path(env_of("HOME")) / ".local/share/gnome-shell/extensions" / kUuid;
  ASSERT_EQ(testing::read_file(dir / "extension.js"), form_file("modules", "extension.js"));
  EXPECT_NE(run("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell "
                "-m org.gnome.Shell.Extensions.GetExtensionInfo " + std::string(kUuid))
                .second.find("'state': <4.0>"),
            std::string::npos)
      << "out of date";
  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(answer(setup->state()), "no screen failed");
  EXPECT_EQ(answer(setup->install()), "no screen log_in_again");
  EXPECT_EQ(testing::read_file(dir / "extension.js"), form_file("legacy", "extension.js"));
  EXPECT_EQ(testing::read_file(dir / "metadata.json"), form_file("legacy", "metadata.json"));
  EXPECT_EQ(answer(setup->state()), "no screen log_in_again") << "the form it loads is in place";
}

// An extension the shell could not start (its code broken here) is a failed
// set-up; installing again puts the program's own files back for the next
// log-in.
TEST_F(GnomeBrokenExtension, SetUpSaysItFailedAndInstallsAgain) {
  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(answer(setup->state()), "no screen failed");
  EXPECT_EQ(answer(setup->install()), "no screen log_in_again");
  const fs::path js = fs::path(env_of("HOME")) / ".local/share/gnome-shell/extensions" / kUuid / "extension.js";
  EXPECT_NE(testing::read_file(js).find("example.vantrel.AgentShell"), std::string::npos);
  // Without the extension the window in front is XWayland's alone.
  EXPECT_NE(platform::make_session_window_system().sources.find("XWayland windows only"), std::string::npos);
}

// The session's kind from its environment, and what each kind answers
// without any set-up to offer (the X11 case on the tests' own X display).
TEST(SessionKinds, EnvironmentNamesTheSessionAndOnlyGnomeWaylandHasASetUp) {
  // No compositor answers in an empty runtime folder: the names decide.
  testing::TempHome home;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", home.path().string());
  struct Case {
    std::optional<std::string> wayland, type, desktop, display, swaysock;
    platform::SessionKind kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "x11", "GNOME", ":5", std::nullopt, platform::SessionKind::x11},
      {"wayland-0", "wayland", "ubuntu:GNOME", ":5", std::nullopt, platform::SessionKind::gnome_wayland},
      {std::nullopt, "wayland", "GNOME", std::nullopt, std::nullopt, platform::SessionKind::gnome_wayland},
      {"wayland-0", "wayland", "KDE", ":5", std::nullopt, platform::SessionKind::kde_wayland},
      {"wayland-1", std::nullopt, "sway", std::nullopt, std::nullopt, platform::SessionKind::wlroots_wayland},
      {"wayland-1", "wayland", std::nullopt, std::nullopt, "/run/user/1000/sway-ipc.sock",
       platform::SessionKind::wlroots_wayland},
      {"wayland-1", "wayland", "Hyprland", ":1", std::nullopt, platform::SessionKind::wlroots_wayland},
      {"wayland-1", "wayland", "labwc:wlroots", ":1", std::nullopt, platform::SessionKind::wlroots_wayland},
      {"wayland-0", "wayland", "Budgie:Unknown", std::nullopt, std::nullopt, platform::SessionKind::other_wayland},
      {std::nullopt, "tty", std::nullopt, std::nullopt, std::nullopt, platform::SessionKind::none},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv w("WAYLAND_DISPLAY", c.wayland), t("XDG_SESSION_TYPE", c.type),
        d("XDG_CURRENT_DESKTOP", c.desktop), x("DISPLAY", c.display), s("SWAYSOCK", c.swaysock);
    EXPECT_EQ(platform::current_session_kind(), c.kind) << c.desktop.value_or("-");
  }

  auto setup = platform::make_session_capture_setup(self_path());
  {
    testing::ScopedEnv w("WAYLAND_DISPLAY", "wayland-9"), d("XDG_CURRENT_DESKTOP", "Budgie"), s("SWAYSOCK", std::nullopt);
    const auto state = setup->state();
    EXPECT_FALSE(state.screen);
    EXPECT_EQ(state.setup, "not_needed");
    auto installed = setup->install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "only GNOME can be set up — on this desktop Vantrel sees X11 windows only, and no idle time");
    auto ws = platform::make_session_window_system();
    EXPECT_EQ(ws.sources,
              "Wayland session (not GNOME); idle time: none; front window: XWayland windows only; pictures: none");
    EXPECT_FALSE(ws.idle->idle_seconds());
  }
  {
    // KDE without its compositor yet: no reading until it answers.
    testing::ScopedEnv w("WAYLAND_DISPLAY", "wayland-9"), d("XDG_CURRENT_DESKTOP", "KDE");
    auto ws = platform::make_session_window_system();
    EXPECT_EQ(ws.sources,
              "KDE Plasma Wayland session; idle time: none until the compositor answers; front window: XWayland "
              "windows only (the KWin script does not run); pictures: none (KWin offers none)");
    EXPECT_FALSE(ws.idle->idle_seconds());
  }
  if (platform::current_session_kind() != platform::SessionKind::x11) return;
  const auto state = setup->state();
  EXPECT_TRUE(state.screen);
  EXPECT_EQ(state.setup, "not_needed");
  auto installed = setup->install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "not needed on this system — screen capture works on X11 without an extension");
  auto ws = platform::make_session_window_system();
  EXPECT_EQ(ws.sources, "X11 session; idle time: XScreenSaver; front window and pictures: X11");
}

}  // namespace
}  // namespace vantrel
