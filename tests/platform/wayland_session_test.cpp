// The program's own Wayland client on real compositors: KWin 5.27
// (tests/support/kde_session.sh) and sway 1.7 (tests/support/sway_session.sh),
// started by tests/platform/wayland_session.sh. VANTREL_WAYLAND_STAGE names
// the compositor ("kde", "sway"); without it these are skipped.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/sampler.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "platform/fake/fake_desktop.h"
#include "platform/platform.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/idle_notifications.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "wayland-protocols/fake-input-client-protocol.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Left Shift pressed and let go: input that types nothing. KWin takes it
// through its fake-input protocol, which it offers to this test program
// alone (wayland_session.sh names it); sway through wtype's virtual keyboard.
void press_shift(bool kde) {
  if (!kde) {
    ASSERT_EQ(std::system("wtype -k Shift_L"), 0);
    return;
  }
  wl_display* display = wl_display_connect(nullptr);
  ASSERT_TRUE(display);
  org_kde_kwin_fake_input* fake = nullptr;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        if (std::string_view(interface) == org_kde_kwin_fake_input_interface.name && version >= 4)
          *static_cast<org_kde_kwin_fake_input**>(data) = static_cast<org_kde_kwin_fake_input*>(
              wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &fake);
  wl_display_roundtrip(display);
  EXPECT_TRUE(fake) << "KWin offers no fake input to this program";
  if (fake) {
    org_kde_kwin_fake_input_authenticate(fake, "vantrel tests", "input for the idle tests");
    org_kde_kwin_fake_input_keyboard_key(fake, KEY_LEFTSHIFT, 1);
    org_kde_kwin_fake_input_keyboard_key(fake, KEY_LEFTSHIFT, 0);
    wl_display_roundtrip(display);
    org_kde_kwin_fake_input_destroy(fake);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
}

// How many lines of agent.log hold `text`.
int log_lines_with(const std::string& text) {
  const std::string log = testing::read_file(data_file("agent.log"));
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

class WaylandStage : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = env_of("VANTREL_WAYLAND_STAGE");
    if (stage_ != "kde" && stage_ != "sway") GTEST_SKIP() << "not on a KDE or sway session";
  }
  bool kde() const { return stage_ == "kde"; }
  platform::SessionKind kind() const {
    return kde() ? platform::SessionKind::kde_wayland : platform::SessionKind::wlroots_wayland;
  }
  std::string idle_words() const { return kde() ? "ext-idle-notify (Wayland)" : "KDE idle protocol (Wayland)"; }

  testing::TempHome home_;  // the settings and the log go here
  std::string stage_;
};

TEST_F(WaylandStage, TheCompositorTellsItsKindAndItsIdleSource) {
  EXPECT_EQ(platform::current_session_kind(), kind());
  {
    // Without the names the session gives itself, its registry tells.
    testing::ScopedEnv d("XDG_CURRENT_DESKTOP", std::nullopt), s("SWAYSOCK", std::nullopt);
    EXPECT_EQ(platform::current_session_kind(), kind());
  }
  {
    // Nor does another desktop's name (sway users set "KDE" for Qt's dialogs).
    testing::ScopedEnv d("XDG_CURRENT_DESKTOP", kde() ? "sway" : "KDE");
    EXPECT_EQ(platform::current_session_kind(), kind());
  }
  auto ws = platform::make_session_window_system();
  const std::string expected =
      std::string(kde() ? "KDE Plasma Wayland session" : "wlroots Wayland session") + "; idle time: " + idle_words();
  EXPECT_EQ(ws.sources.substr(0, expected.size()), expected) << ws.sources;
  EXPECT_EQ(ws.idle->idle_seconds(), 0u);
  // The compositor says idle 5 s after the last input, and a key ends it.
  EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds().value_or(0) >= 5; }, 8s));
  press_shift(kde());
  EXPECT_TRUE(testing::eventually([&] { return ws.idle->idle_seconds() == 0u; }, 2s));
}

// The sampler ticking once a second on the session's idle time, with a
// window in front: the user goes idle at 120 s without input, and a key
// makes them active again.
TEST_F(WaylandStage, TheSamplerSeesIdleAfter120SecondsWithoutInputAndAKeyEndsIt) {
  auto ws = platform::make_session_window_system();
  platform::FakeWindowQuery windows;
  windows.front = platform::FrontWindow{"Terminal", "a title", 0, 7, std::nullopt};
  platform::FakeWindowImages images;
  platform::FakeTextRecognizer recognizer;
  platform::FakeImageCodec codec;
  platform::FakeProcessFolders folders;
  SamplerShared shared;
  Config config = default_config();
  config.device_token = "vant_t";
  config.tracking = true;
  shared.config = std::make_shared<SharedConfig>(config);
  shared.segments = std::make_shared<SharedSegments>();
  shared.ai_sessions = std::make_shared<SharedAiSessions>();
  shared.running = std::make_shared<SharedFlag>(true);
  shared.tab_events = std::make_shared<TabEvents>();
  shared.web_ai_observations = std::make_shared<WebAiObservations>();
  shared.today = std::make_shared<TodayCounters>();
  shared.screenshots = std::make_shared<ScreenshotQueue>();
  shared.screenshots_allowed = std::make_shared<SharedFlag>(false);
  shared.activity = std::make_shared<SharedActivity>();
  shared.icons = std::make_shared<SharedAppIcons>();
  shared.extension_keyed_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  SamplerTicks ticks{kSamplerTicksCapacity};
  ActivitySampler sampler(shared, SamplerTools{*ws.idle, windows, images, recognizer, codec, folders},
                          system_clock(), ticks);

  // One tick a second, as the sampler thread's wait gives them.
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  auto tick = [&] {
    next += 1s;
    std::this_thread::sleep_until(next);
    sampler.tick();
    ticks.try_receive();  // the probe thread's side
    EXPECT_TRUE(sampler.last_sample()) << "the front window is sampled on every tick";
    return sampler.last_sample() ? sampler.last_sample()->idle_sec : std::nullopt;
  };
  std::vector<uint64_t> readings;
  while (!sampler.last_sample() || !sampler.last_sample()->idle) {
    const auto reading = tick();
    ASSERT_TRUE(reading) << "no idle reading after " << readings.size() << " ticks";
    readings.push_back(*reading);
    ASSERT_LT(readings.size(), 135u) << "still active after 135 s without input";
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Idle counts from the last input (the notification's start at most), so
  // never more than the time waited; and it is seen within a tick of 120 s.
  EXPECT_GE(waited.count(), 119);
  EXPECT_LE(readings.back(), static_cast<uint64_t>(waited.count()) + 1);
  EXPECT_LE(readings.back(), 122u);
  // The count grows a second a tick once the compositor said idle (after 5 s).
  ASSERT_GT(readings.size(), 20u);
  for (size_t i = 10; i < readings.size(); ++i) {
    EXPECT_GE(readings[i], readings[i - 1]) << "tick " << i;
    EXPECT_LE(readings[i], readings[i - 1] + 2) << "tick " << i;
  }
  EXPECT_GE(readings[10], 5u);
  // The first idle tick takes back the 120 s counted while the user was away.
  EXPECT_LE(shared.today->today_sec.load(), 2u);

  press_shift(kde());
  bool active = false;
  for (int i = 0; i < 3 && !active; ++i) {
    const auto reading = tick();
    active = reading && *reading < 5 && !sampler.last_sample()->idle;
  }
  EXPECT_TRUE(active) << "still idle 3 s after a key";
}

// A compositor of the test's own, in a runtime folder of its own: sway as
// the session starter runs it (as uid 1000 in a user namespace when the test
// runs as root).
class OwnSway {
 public:
  explicit OwnSway(const fs::path& home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    testing::write_file(home / "sway.config", "output HEADLESS-1 resolution 640x480\nxwayland disable\n");
    std::vector<std::string> args{"-c", (home / "sway.config").string()};
    fs::path program = "/usr/bin/sway";
    if (::getuid() == 0) {
      args.insert(args.begin(), {"--user", "--map-user=1000", "--map-group=1000", program.string()});
      program = "/usr/bin/unshare";
    }
    process_ = std::make_unique<ChildProcess>(program, args, home,
                                              std::map<std::string, std::string>{{"WLR_BACKENDS", "headless"},
                                                                                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                                                 {"WLR_RENDERER", "pixman"},
                                                                                 {"WLR_HEADLESS_OUTPUTS", "1"}});
  }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(WaylandStage, ACompositorThatGoesAwayIsNoReadingSaidOnceAndItsReturnIsPickedUp) {
  if (kde()) GTEST_SKIP() << "sway's stage starts a compositor of its own";
  testing::TempDir folder;
  // libwayland takes an absolute WAYLAND_DISPLAY as the socket's path; sway
  // takes the first free name of its runtime folder, the same both times.
  const fs::path socket = folder.path() / "run" / "wayland-1";
  testing::ScopedEnv display("WAYLAND_DISPLAY", socket.string());
  auto first = std::make_unique<OwnSway>(folder.path());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }, 20s)) << first->process().output();

  std::atomic<int> posted{0}, ran{0}, ran_connected{0};  // outlive the connection's queue
  auto connection = std::make_shared<platform::wayland::Connection>();
  auto idle = std::make_shared<platform::wayland::IdleNotifications>();
  connection->add(idle);
  ASSERT_TRUE(connection->wait_first_try(5s));
  EXPECT_EQ(idle->idle_seconds(), 0u);
  EXPECT_EQ(idle->protocol(), platform::wayland::IdleProtocol::kde_idle);
  // Another thread asks for tasks all along: each runs once, with the
  // registry or, while the compositor is away, without.
  struct Poster {
    std::atomic<bool> on{true};
    std::thread thread;
    void stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Poster() { stop(); }
  } poster;
  poster.thread = std::thread([&] {
    while (poster.on.load()) {
      ++posted;
      connection->post([&](const platform::wayland::Registry* registry) {
        ++ran;
        if (registry) ++ran_connected;
      });
      std::this_thread::sleep_for(2ms);
    }
  });

  first->process().send_signal(SIGTERM);
  ASSERT_TRUE(first->process().wait(10s));
  EXPECT_TRUE(testing::eventually([&] { return !idle->idle_seconds(); }, 5s));
  // Down for longer than a retry: the failed tries are not said again.
  std::this_thread::sleep_for(platform::wayland::Connection::kRetryEvery + 1s);
  EXPECT_FALSE(idle->idle_seconds());

  auto second = std::make_unique<OwnSway>(folder.path());
  ASSERT_TRUE(testing::eventually([&] { return idle->idle_seconds().has_value(); },
                                  platform::wayland::Connection::kRetryEvery + 15s))
      << second->process().output();
  // The new notification is live: the compositor says idle after 5 s.
  EXPECT_TRUE(testing::eventually([&] { return idle->idle_seconds().value_or(0) >= 5; }, 8s));

  EXPECT_EQ(log_lines_with("Wayland: lost the connection to the compositor"), 1);
  EXPECT_EQ(log_lines_with("Wayland: can't connect"), 0);
  EXPECT_EQ(log_lines_with("idle time: no reading until the compositor is back"), 1);
  EXPECT_EQ(log_lines_with("Wayland: connected to the compositor again"), 1);
  EXPECT_EQ(log_lines_with("idle time: KDE idle protocol (Wayland) again"), 1);
  poster.stop();
  connection.reset();  // before its compositor goes; what is still queued runs
  EXPECT_EQ(ran.load(), posted.load());
  EXPECT_GT(ran_connected.load(), 0);
  EXPECT_LT(ran_connected.load(), ran.load());
}

// GNOME Shell's compositor (tests/support/gnome_session.sh) offers neither
// idle protocol: the client says so once and gives no reading.
TEST(WaylandWithoutIdleProtocol, NoReadingAndTheLogSaysWhyOnce) {
  if (env_of("VANTREL_WAYLAND_STAGE") != "mutter") GTEST_SKIP() << "not on the GNOME Shell session";
  testing::TempHome home;
  auto connection = std::make_shared<platform::wayland::Connection>();
  auto idle = std::make_shared<platform::wayland::IdleNotifications>();
  connection->add(idle);
  ASSERT_TRUE(connection->wait_first_try(5s));
  EXPECT_EQ(idle->protocol(), platform::wayland::IdleProtocol::none);
  EXPECT_FALSE(idle->idle_seconds());
  connection.reset();
  EXPECT_EQ(log_lines_with("idle time: no reading (the compositor offers neither ext_idle_notifier_v1 nor "
                           "org_kde_kwin_idle)"),
            1);
  EXPECT_EQ(log_lines_with("idle time: no reading until the compositor is back"), 0);
}

}  // namespace
}  // namespace vantrel
