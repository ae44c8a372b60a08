// The sampler's tick on the platform fakes with a clock that moves only when
// told to, and the sampler thread's wait and exit.
#include "capture/sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "capture/own_windows.h"
#include "core/ascii.h"
#include "core/data_dir.h"
#include "core/time_format.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using platform::FakeIdleTime;
using platform::FakeImageCodec;
using platform::FakeProcessFolders;
using platform::FakeTextRecognizer;
using platform::FakeWindowImages;
using platform::FakeWindowQuery;
using platform::FrontWindow;
using platform::Image;
using testing::TempHome;

constexpr int64_t kStartSecs = 1'760'000'000;

Config paired(bool screenshots = false, bool ocr = false) {
  Config c = default_config();
  c.device_token = "vant_t";
  c.tracking = true;
  c.screenshots = screenshots;
  c.ocr = ocr;
  return c;
}

SamplerShared make_shared_state(Config config) {
  SamplerShared s;
  s.config = std::make_shared<SharedConfig>(std::move(config));
  s.segments = std::make_shared<SharedSegments>();
  s.ai_sessions = std::make_shared<SharedAiSessions>();
  s.running = std::make_shared<SharedFlag>(true);
  s.tab_events = std::make_shared<TabEvents>();
  s.web_ai_observations = std::make_shared<WebAiObservations>();
  s.today = std::make_shared<TodayCounters>();
  s.screenshots = std::make_shared<ScreenshotQueue>();
  s.screenshots_allowed = std::make_shared<SharedFlag>(true);
  s.activity = std::make_shared<SharedActivity>();
  s.icons = std::make_shared<SharedAppIcons>();
  s.extension_keyed_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  return s;
}

Image white(uint32_t w, uint32_t h) { return Image{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 0xFF)}; }

// One sampler on fakes. Each tick() moves the clock first, as the wait would.
struct Rig {
  explicit Rig(Config config = paired()) : shared(make_shared_state(std::move(config))) {
    sampler = std::make_unique<ActivitySampler>(
        shared, SamplerTools{idle, windows, images, recognizer, codec, folders}, clock, ticks);
  }

  void front(const std::string& app, const std::string& title = "a title", uint32_t id = 7, int pid = 4242) {
    windows.front = FrontWindow{app, title, pid, id, std::nullopt};
    images.windows[id] = white(200, 100);
  }
  void no_front() { windows.front = fail("no front window"); }

  void tick(int64_t step_secs = 1) {
    clock.advance_secs(step_secs);
    sampler->tick();
  }
  void ticks_n(int n, int64_t step_secs = 1) {
    for (int i = 0; i < n; ++i) tick(step_secs);
  }
  int64_t now() const { return clock.wall_secs(); }

  // What the last tick saw.
  const ActivitySample& seen() const { return *sampler->last_sample(); }
  std::vector<Segment> buffer() {
    auto locked = shared.segments->lock();
    return {locked->begin(), locked->end()};
  }
  uint64_t today() const { return shared.today->today_sec.load(); }

  TempHome home;  // settings and log writes land here
  ManualClock clock{kStartSecs * 1'000'000'000LL};
  FakeIdleTime idle;
  FakeWindowQuery windows;
  FakeWindowImages images;
  FakeTextRecognizer recognizer;
  FakeImageCodec codec;
  FakeProcessFolders folders;
  SamplerShared shared;
  SamplerTicks ticks{kSamplerTicksCapacity};
  std::unique_ptr<ActivitySampler> sampler;
};

TEST(SamplerTick, PauseRunsOutAtItsEndSecond) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<int64_t> until_offset;  // from the tick's second
    bool lifted;
    bool sampling_after;
  };
  const Case cases[] = {
      {"end equals now", "vant_t", 0, true, true},
      {"end passed", "vant_t", -30, true, true},
      {"end one second ahead", "vant_t", 1, false, false},
      {"no end", "vant_t", std::nullopt, false, false},
      {"no device token", "", -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = paired();
    config.device_token = c.token;
    config.tracking = false;
    config.confirm_pending = true;
    Rig rig(config);
    rig.front("Terminal");
    {
      auto locked = rig.shared.config->lock();
      std::optional<int64_t> until;
      if (c.until_offset) until = rig.now() + 1 + *c.until_offset;
      locked->pause = Pause{"5min", until, rig.now() - 300};
    }
    rig.tick();
    const Config after = *rig.shared.config->lock();
    EXPECT_EQ(!after.pause.has_value(), c.lifted);
    EXPECT_EQ(after.tracking, c.lifted && !c.token.empty());
    EXPECT_EQ(after.confirm_pending, !c.lifted);
    // A sampling tick counts the second and opens a segment at once.
    EXPECT_EQ(rig.today(), c.sampling_after ? 1u : 0u);
    EXPECT_EQ(rig.sampler->open_segment().current.has_value(), c.sampling_after);
    auto stored = read_config_file();
    if (c.lifted) {
      ASSERT_EQ(stored.kind, ConfigFileRead::Kind::ok);
      EXPECT_EQ(stored.config, after);
    } else {
      EXPECT_EQ(stored.kind, ConfigFileRead::Kind::missing);
    }
  }
}

TEST(SamplerTick, NotSamplingClosesTheSegmentClearsTheStreakAndRestartsTheCount) {
  Rig rig;
  rig.front("Terminal");
  rig.ticks_n(5);
  EXPECT_EQ(rig.sampler->tick_counter(), 6u);
  EXPECT_TRUE(rig.shared.activity->lock()->streak_start.has_value());

  // Tracking on without a device token does not sample either.
  rig.shared.config->lock()->device_token.clear();
  rig.shared.tab_events->try_send(TabRecord{"example.org", "/", std::nullopt, std::nullopt});
  rig.tick();
  const auto closed = rig.buffer();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].app_name, "Terminal");
  EXPECT_EQ(closed[0].start, rfc3339_utc(kStartSecs + 1, 0));
  EXPECT_EQ(closed[0].end, rfc3339_utc(kStartSecs + 6, 0));
  EXPECT_FALSE(rig.sampler->open_segment().current.has_value());
  EXPECT_FALSE(rig.shared.activity->lock()->streak_start.has_value());
  EXPECT_EQ(rig.shared.tab_events->size(), 0u);  // discarded
  EXPECT_EQ(rig.sampler->tick_counter(), 1u);
  auto message = rig.ticks.try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->has_value());  // the empty message of a tick that does not sample
  EXPECT_EQ(rig.today(), 5u);

  rig.tick();
  EXPECT_FALSE(rig.shared.activity->lock()->streak_start.has_value());
  EXPECT_TRUE(rig.ticks.try_receive().has_value());
  EXPECT_EQ(rig.buffer().size(), 1u);
}

TEST(SamplerTick, IdleThresholdAndTheTakeBackOncePerStretch) {
  Rig rig;
  rig.front("Terminal");
  struct Step {
    std::optional<uint64_t> reading;
    std::optional<uint64_t> today_before;  // set just before the tick
    uint64_t today_after;
  };
  const Step steps[] = {
      {119, std::nullopt, 1},  // active; the first active tick starts today's count
      {120, 50, 0},            // first idle tick: 120 back, never below 0
      {121, 500, 500},         // still idle: nothing more
      {5, std::nullopt, 501},  // active again
      {130, std::nullopt, 381},  // a new idle stretch takes back again
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    rig.idle.reading = steps[i].reading;
    if (steps[i].today_before) rig.shared.today->today_sec = *steps[i].today_before;
    rig.tick();
    EXPECT_EQ(rig.today(), steps[i].today_after);
  }
}

TEST(SamplerTick, FailedIdleReadingsLeanOnTheLastOne) {
  struct Case {
    const char* name;
    std::optional<uint64_t> first;  // the reading of the first tick
    bool tracking_off_between;
    int64_t gap_secs;
    bool idle_after;  // the tick whose reading fails
  };
  const Case cases[] = {
      {"idle reading ages", 125, false, 10, true},
      {"active reading stays", 30, false, 10, false},
      {"never a reading", std::nullopt, false, 10, false},
      {"forgotten after a tick without sampling", 125, true, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.front("Terminal");
    rig.idle.reading = c.first;
    rig.tick();
    if (c.tracking_off_between) {
      rig.shared.config->lock()->tracking = false;
      rig.tick();
      rig.shared.config->lock()->tracking = true;
    }
    rig.idle.reading.reset();
    const uint64_t before = rig.today();
    rig.tick(c.gap_secs);
    EXPECT_EQ(rig.today() == before, c.idle_after);
    EXPECT_EQ(rig.seen().idle, c.idle_after);
  }
  // The last idle value grows with the time since it was read.
  Rig rig;
  rig.front("Terminal");
  rig.idle.reading = 125;
  rig.tick();
  rig.idle.reading.reset();
  rig.tick(10);
  EXPECT_EQ(rig.seen().idle_sec, 135u);
}

TEST(SamplerTick, SegmentsContinueAreCopiedEveryTwentySecondsAndClose) {
  Rig rig;
  rig.front("Terminal", "build");
  rig.ticks_n(20);  // the segment opened on the first tick is 19 s long
  EXPECT_TRUE(rig.buffer().empty());
  rig.tick();  // 20 s: the first copy
  auto buffered = rig.buffer();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].start, rfc3339_utc(kStartSecs + 1, 0));
  EXPECT_EQ(buffered[0].end, rfc3339_utc(kStartSecs + 21, 0));
  EXPECT_EQ(buffered[0].window_title, "build");

  rig.ticks_n(19);
  EXPECT_EQ(rig.buffer()[0].end, rfc3339_utc(kStartSecs + 21, 0));
  rig.tick();  // 20 s after the copy: replaces it
  buffered = rig.buffer();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].end, rfc3339_utc(kStartSecs + 41, 0));

  // Another application in front: the final form replaces the last copy and
  // a new segment opens.
  rig.front("Firefox", "docs", 8);
  rig.tick();
  buffered = rig.buffer();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].app_name, "Terminal");
  EXPECT_EQ(buffered[0].end, rfc3339_utc(kStartSecs + 42, 0));
  EXPECT_EQ(rig.seen().app_name, "Firefox");

  // A failed window query ends the tick without a sample: the segment closes.
  rig.no_front();
  rig.tick();
  buffered = rig.buffer();
  ASSERT_EQ(buffered.size(), 2u);
  EXPECT_EQ(buffered[1].app_name, "Firefox");
  EXPECT_FALSE(rig.sampler->open_segment().current.has_value());
  EXPECT_EQ(rig.today(), 42u);  // the tick without a window does not count

  // Exit: the open segment is closed at the exit time.
  rig.front("Terminal");
  rig.tick();
  rig.clock.advance_secs(3);
  rig.sampler->close_open_segment();
  buffered = rig.buffer();
  ASSERT_EQ(buffered.size(), 3u);
  EXPECT_EQ(buffered[2].end, rfc3339_utc(rig.now(), 0));
}

TEST(SamplerTick, WindowTitleAndLiveActivity) {
  Rig rig;
  rig.front("  Terminal  ", " \t ");
  rig.tick();
  EXPECT_EQ(rig.seen().app_name, "Terminal");
  EXPECT_FALSE(rig.seen().window_title.has_value());
  {
    auto activity = rig.shared.activity->lock();
    EXPECT_EQ(activity->current_app, "Terminal");
    EXPECT_EQ(activity->current_title, "");
    EXPECT_EQ(activity->streak_start, rig.now());
  }
  rig.front("   ");  // a name that is blank after trimming gives no sample
  rig.tick();
  EXPECT_FALSE(rig.sampler->open_segment().current.has_value());
  EXPECT_EQ(rig.today(), 1u);
}

// The live status the pages read, as the status command reads it.
StatusSnapshot live(Rig& rig) { return status_snapshot(*rig.shared.activity->lock(), rig.now(), true, std::nullopt); }

TEST(SamplerTick, NothingInFrontLeavesNoCurrentApp) {
  Rig rig;
  rig.front("Code", "main.cpp");
  rig.ticks_n(30);
  ASSERT_EQ(live(rig).current_app, std::optional<std::string>("Code"));
  ASSERT_EQ(live(rig).streak_sec, 29);
  // A window no source can see (a native Wayland window, say) comes in front.
  rig.no_front();
  rig.ticks_n(20);
  StatusSnapshot snap = live(rig);
  EXPECT_FALSE(snap.current_app.has_value());
  EXPECT_FALSE(snap.current_title.has_value());
  EXPECT_EQ(snap.streak_sec, 0);
  EXPECT_EQ(rig.today(), 30u);
  // Back in a seen window: its time starts afresh.
  rig.front("Code", "main.cpp");
  rig.ticks_n(5);
  snap = live(rig);
  EXPECT_EQ(snap.current_app, std::optional<std::string>("Code"));
  EXPECT_EQ(snap.streak_sec, 4);
}

// GTK's window class: the program's name with its first letter raised.
std::string gtk_class_of(std::string name) {
  if (!name.empty()) name[0] = ascii_upper(name[0]);
  return name;
}

TEST(SamplerTick, TheProgramsOwnWindowsAreLookedThrough) {
  const OwnProcess self = this_process();
  ASSERT_FALSE(self.name.empty());
  struct Case {
    const char* what;
    int pid;
    std::string app;
    bool own;
  };
  const std::vector<Case> cases = {
      {"its own process", self.pid, "Vantrel-agent", true},
      {"its own process under any name", self.pid, "Something", true},
      {"its name where the source gives no process", 0, gtk_class_of(self.name), true},
      {"another process of the same name", self.pid + 1, self.name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(paired(/*screenshots=*/true, /*ocr=*/true));
    rig.front("Code", "main.cpp", 7, 4242);
    rig.ticks_n(10);
    // The widget clicked, then left in front over the 30th tick.
    rig.windows.front = FrontWindow{c.app, "Vantrel widget", c.pid, 99, std::nullopt};
    rig.images.windows[99] = white(64, 64);
    rig.ticks_n(25);
    const std::string expected = c.own ? "Code" : c.app;
    EXPECT_EQ(rig.seen().app_name, expected);
    EXPECT_EQ(live(rig).current_app, std::optional<std::string>(expected));
    EXPECT_EQ(rig.today(), 35u);
    if (c.own) {
      EXPECT_EQ(rig.seen().window_title, std::optional<std::string>("main.cpp"));
      EXPECT_EQ(live(rig).streak_sec, 34) << "the user's streak goes on";
      EXPECT_TRUE(rig.images.requested.empty()) << "no picture of what is behind our window";
    } else {
      EXPECT_EQ(rig.images.requested, std::vector<uint32_t>{99});
    }
    rig.front("Terminal");
    rig.tick();
    const auto segments = rig.buffer();
    ASSERT_EQ(segments.size(), c.own ? 1u : 2u);
    EXPECT_EQ(segments[0].app_name, "Code");
    EXPECT_EQ(segments[0].start, rfc3339_utc(kStartSecs + 1, 0));
    EXPECT_EQ(segments[0].end, rfc3339_utc(kStartSecs + (c.own ? 36 : 11), 0));
    if (!c.own) {
      EXPECT_EQ(segments[1].app_name, c.app);
    }
  }
}

// The user's window closed while one of ours is in front: credited up to
// the tick that finds it gone, and not one tick further, as each window
// system records the two windows. The window list is asked only while ours
// is in front, and no more once the user's window is gone.
TEST(SamplerTick, AWindowClosedBehindOursIsNoLongerCredited) {
  const OwnProcess self = this_process();
  const std::string gtk_name = gtk_class_of(self.name);
  struct Case {
    const char* what;
    FrontWindow user;
    FrontWindow own;
    uint32_t closed;  // the window the system then tells is gone
    bool goes_on;
  };
  auto window = [](std::string app, int pid, uint32_t id, bool x11) {
    FrontWindow w{std::move(app), "the user's document", pid, id, std::nullopt};
    w.x11 = x11;
    return w;
  };
  const std::vector<Case> cases = {
      {"X11", window("User.app", 4242, 0x1c00007, true), window(gtk_name, self.pid, 0x2200003, true), 0x1c00007,
       false},
      {"X11, another window closed", window("User.app", 4242, 0x1c00007, true),
       window(gtk_name, self.pid, 0x2200003, true), 0x1e00001, true},
      {"KDE, a native window", window("org.kde.kate", 4242, 0x8a1b2c3d, false),
       window(self.name, self.pid, 0x8c0ffee1, false), 0x8a1b2c3d, false},
      {"KDE, a window of XWayland", window("User.app", 4242, 0x1c00007, true),
       window(self.name, self.pid, 0x8c0ffee1, false), 0x1c00007, false},
      {"GNOME Shell", window("org.gnome.TextEditor", 4242, 12, false), window(self.name, self.pid, 13, false), 12,
       false},
      {"wlroots, no process known", window("foot", 0, 3, false), window(self.name, 0, 4, false), 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.windows.front = c.user;
    rig.ticks_n(10);
    EXPECT_EQ(rig.windows.open_calls, 0) << "nothing asked while the user's window is in front";
    // The widget clicked; two seconds later the user closes the window.
    rig.windows.front = c.own;
    rig.ticks_n(2);
    EXPECT_EQ(rig.seen().app_name, c.user.app_name);
    rig.windows.closed.insert(c.closed);
    rig.ticks_n(20);
    EXPECT_EQ(rig.sampler->last_sample().has_value(), c.goes_on);
    EXPECT_EQ(rig.today(), c.goes_on ? 32u : 12u);
    EXPECT_EQ(live(rig).current_app.has_value(), c.goes_on) << "the status names it no more";
    if (!c.goes_on) {
      EXPECT_EQ(rig.windows.open_calls, 3) << "asked while open, once more to find it gone";
    }
    // Its seconds end at the tick that found it gone.
    rig.front("Terminal");
    rig.tick();
    const auto segments = rig.buffer();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].app_name, c.user.app_name);
    EXPECT_EQ(segments[0].start, rfc3339_utc(kStartSecs + 1, 0));
    EXPECT_EQ(segments[0].end, rfc3339_utc(kStartSecs + (c.goes_on ? 33 : 13), 0));
  }
}

TEST(SamplerTick, AnOwnWindowInFrontOfNothingIsNothing) {
  Rig rig;
  const OwnProcess self = this_process();
  rig.windows.front = FrontWindow{"Vantrel-agent", "Vantrel widget", self.pid, 99, std::nullopt};
  rig.ticks_n(5);
  EXPECT_FALSE(rig.sampler->last_sample().has_value());
  EXPECT_FALSE(live(rig).current_app.has_value());
  EXPECT_EQ(rig.today(), 0u);
  // Nothing seen between the user's window and ours: nothing goes on.
  rig.front("Code");
  rig.tick();
  rig.no_front();
  rig.tick();
  rig.windows.front = FrontWindow{"Vantrel-agent", "Vantrel widget", self.pid, 99, std::nullopt};
  rig.ticks_n(5);
  EXPECT_FALSE(rig.sampler->last_sample().has_value());
  EXPECT_FALSE(live(rig).current_app.has_value());
  EXPECT_EQ(rig.today(), 1u);
}

TEST(SamplerTick, BrowserTabFreshness) {
  struct Case {
    const char* name;
    int64_t tab_age;
    std::optional<int64_t> keyed_ping_age;
    bool fresh;
  };
  const Case cases[] = {
      {"59 s without ping", 59, std::nullopt, true},
      {"60 s without ping", 60, std::nullopt, false},
      {"149 s with a keyed ping 149 s ago", 149, 149, true},
      {"149 s with a keyed ping 150 s ago", 149, 150, false},
      {"150 s with a recent keyed ping", 150, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.front("Firefox");
    rig.shared.tab_events->try_send(TabRecord{"old.example", "/a", std::nullopt, std::nullopt});
    rig.shared.tab_events->try_send(TabRecord{"example.org", "/docs", "Docs", std::nullopt});
    rig.tick();
    EXPECT_EQ(rig.seen().url_host, "example.org");  // the newest of the tick
    if (c.keyed_ping_age) rig.shared.extension_keyed_ping_at->store(rig.now() + c.tab_age - *c.keyed_ping_age);
    rig.tick(c.tab_age);
    EXPECT_EQ(rig.seen().url_host.has_value(), c.fresh);
    if (c.fresh) {
      EXPECT_EQ(rig.seen().url_path, "/docs");
    }
  }
}

TEST(SamplerTick, TabsAreForBrowsersAndAreDroppedWhileTrackingIsOff) {
  Rig rig;
  rig.front("Terminal");
  rig.shared.tab_events->try_send(TabRecord{"example.org", "/", std::nullopt, std::nullopt});
  rig.tick();
  EXPECT_FALSE(rig.seen().url_host.has_value());
  rig.front("Google Chrome");
  rig.tick();
  EXPECT_EQ(rig.seen().url_host, "example.org");

  // Tracking off: the tab sent then is discarded; the old one keeps its
  // stamp and goes stale.
  rig.shared.config->lock()->tracking = false;
  rig.shared.tab_events->try_send(TabRecord{"new.example", "/", std::nullopt, std::nullopt});
  rig.tick(30);
  rig.shared.config->lock()->tracking = true;
  rig.tick();
  EXPECT_EQ(rig.seen().url_host, "example.org");  // 32 s old: fresh
  rig.tick(30);
  EXPECT_FALSE(rig.seen().url_host.has_value());  // 62 s old

  // The clear record: no context.
  rig.shared.tab_events->try_send(TabRecord{});
  rig.tick();
  EXPECT_FALSE(rig.seen().url_host.has_value());
}

TEST(SamplerTick, ScreenshotCadence) {
  Rig rig(paired(/*screenshots=*/true, /*ocr=*/false));
  rig.front("Terminal");
  for (int i = 0; i < 5; ++i) push_screenshot(*rig.shared.screenshots, QueuedScreenshot{i, "old"});
  rig.ticks_n(29);
  EXPECT_TRUE(rig.images.requested.empty());
  rig.tick();  // the 30th sampling tick: the first screenshot
  ASSERT_EQ(rig.images.requested.size(), 1u);
  {
    auto queue = rig.shared.screenshots->lock();
    ASSERT_EQ(queue->size(), 5u);  // the oldest dropped
    EXPECT_EQ(queue->front().captured_at_ns, 1);
    EXPECT_EQ(queue->back().captured_at_ns, rig.now() * 1'000'000'000LL);
    EXPECT_EQ(queue->back().jpeg, std::string("\xFF\xD8", 2));
  }
  EXPECT_TRUE(rig.recognizer.sizes_seen.empty());  // no text asked for
  const int64_t shot_at = rig.now();

  rig.ticks_n(29);
  rig.tick(30);  // the 60th tick, 59 s after the screenshot
  ASSERT_EQ(rig.now() - shot_at, 59);
  EXPECT_EQ(rig.images.requested.size(), 1u);  // neither text nor a picture wanted

  rig.ticks_n(29, 0);
  rig.tick();  // the 90th tick, 60 s after it
  ASSERT_EQ(rig.now() - shot_at, 60);
  EXPECT_EQ(rig.images.requested.size(), 2u);
  EXPECT_EQ(rig.shared.screenshots->lock()->back().captured_at_ns, rig.now() * 1'000'000'000LL);

  // An idle capture tick captures nothing.
  rig.idle.reading = 300;
  rig.ticks_n(60, 1);
  EXPECT_EQ(rig.images.requested.size(), 2u);
}

TEST(SamplerTick, RecognisedTextWithAndWithoutScreenshots) {
  struct Case {
    const char* name;
    bool screenshots;
    bool allowed;
    bool ocr;
    size_t pictures;  // window images asked for on the 30th tick
    bool jpeg;
    bool text;
  };
  const Case cases[] = {
      {"both", true, true, true, 1, true, true},
      {"screenshots not allowed", true, false, true, 1, false, true},
      {"screenshots off", false, true, true, 1, false, true},
      {"recognition off, screenshots not allowed", true, false, false, 0, false, false},
      {"recognition off, screenshots off", false, true, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(paired(c.screenshots, c.ocr));
    rig.shared.screenshots_allowed->store(c.allowed);
    rig.front("Terminal");
    rig.recognizer.lines = std::vector<std::optional<std::string>>{"make all", "done"};
    rig.ticks_n(30);
    EXPECT_EQ(rig.images.requested.size(), c.pictures);
    EXPECT_EQ(rig.shared.screenshots->lock()->size(), c.jpeg ? 1u : 0u);
    EXPECT_EQ(rig.recognizer.sizes_seen.size(), c.text ? 1u : 0u);
    if (c.text) {
      EXPECT_EQ(rig.seen().ocr_text, "make all\ndone");
    } else {
      EXPECT_FALSE(rig.seen().ocr_text.has_value());
    }
  }
}

TEST(SamplerTick, OnScreenTextOfABrowser) {
  struct Case {
    const char* name;
    std::optional<std::string> tab_text;
    bool ocr;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the page text", std::string(" page words "), true, std::string(" page words ")},
      {"blank page text: the captured text", std::string(" \n "), true, std::string("screen words")},
      {"no page text: the captured text", std::nullopt, true, std::string("screen words")},
      {"recognition off", std::string("page words"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(paired(false, c.ocr));
    rig.front("Firefox");
    rig.recognizer.lines = std::vector<std::optional<std::string>>{"screen words"};
    rig.ticks_n(29);
    rig.shared.tab_events->try_send(TabRecord{"example.org", "/", std::nullopt, c.tab_text});
    rig.tick();
    EXPECT_EQ(rig.seen().ocr_text, c.expected);
  }
}

TEST(SamplerTick, IconsAreLookedForOncePerApplication) {
  Rig rig;
  rig.windows.icons[7] = "data:image/png;base64,iVBORw0KGgo=";
  rig.front("Terminal", "t", 7);
  rig.ticks_n(3);
  EXPECT_EQ(rig.windows.icon_calls, 1);
  EXPECT_EQ(rig.shared.icons->lock()->at("Terminal"), "data:image/png;base64,iVBORw0KGgo=");
  rig.front("Firefox", "f", 8);  // no icon: still looked for only once
  rig.ticks_n(2);
  EXPECT_EQ(rig.windows.icon_calls, 2);
}

TEST(SamplerTick, ProbePacing) {
  Rig rig(paired(false, /*ocr=*/true));
  rig.front("Terminal", "claude");
  rig.recognizer.lines = std::vector<std::optional<std::string>>{"* Thinking… (esc to interrupt)"};
  rig.ticks_n(29);
  EXPECT_EQ(rig.ticks.size(), 0u);
  rig.tick();  // the 30th: one tick with the terminal's reading
  auto message = rig.ticks.try_receive();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->at_ns, rig.now() * 1'000'000'000LL);
  ASSERT_EQ((*message)->observations.size(), 1u);
  EXPECT_EQ((*message)->observations[0].source, "screen");
  EXPECT_EQ((*message)->observations[0].state, SessionState::Working);

  // The place is taken: the 90th tick's offer is dropped, the 60th's waits.
  rig.ticks_n(30);
  rig.ticks_n(30);
  message = rig.ticks.try_receive();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->at_ns, (rig.now() - 30) * 1'000'000'000LL);
  EXPECT_EQ(rig.ticks.size(), 0u);

  // A tick that does not sample restarts the count.
  rig.ticks_n(10);
  rig.shared.config->lock()->tracking = false;
  rig.tick();
  message = rig.ticks.try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->has_value());
  rig.shared.config->lock()->tracking = true;
  rig.ticks_n(29);
  EXPECT_EQ(rig.ticks.size(), 0u);
  rig.tick();
  message = rig.ticks.try_receive();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->at_ns, rig.now() * 1'000'000'000LL);
}

// ---- the thread ----

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

SamplerPlatformFactory terminal_in_front() {
  return [] {
    SamplerPlatform p;
    auto windows = std::make_unique<FakeWindowQuery>();
    windows->front = FrontWindow{"Terminal", "make", 4242, 7, std::nullopt};
    p.windows = std::move(windows);
    p.idle = std::make_unique<FakeIdleTime>();
    return p;
  };
}

TEST(SamplerThread, WaitsOnTheClockAndExitsInOrder) {
  TempHome home;
  SamplerShared shared = make_shared_state(paired());
  ManualClock clock(kStartSecs * 1'000'000'000LL);
  Waker waker;

  // A stand-in probe thread: at the close it finds the last segment already
  // buffered, then flushes a session of its own.
  std::atomic<size_t> offers{0};
  std::atomic<size_t> segments_at_close{99};
  SamplerOptions options;
  options.clock = &clock;
  options.platform = terminal_in_front();
  options.probe_body = [&, sessions = shared.ai_sessions, segments = shared.segments](SamplerTicks& ticks) {
    while (ticks.receive()) ++offers;
    segments_at_close = segments->lock()->size();
    AiSessionOut flushed;
    flushed.tool = "codex";
    flushed.external_id = "flushed";
    push_ai_sessions(*sessions, {flushed});
  };
  std::thread thread([&] { run_activity_sampler(shared, waker, options); });

  // Woken before its deadline with `running` set: no tick.
  for (int i = 0; i < 5; ++i) {
    waker.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shared.today->today_sec.load(), 0u);

  // Each second that passes gives a tick.
  ASSERT_TRUE(eventually([&] {
    clock.advance_secs(1);
    waker.wake();
    return shared.today->today_sec.load() >= 3;
  }));
  clock.advance_secs(1);
  shared.running->store(false);
  waker.wake();
  thread.join();

  EXPECT_EQ(segments_at_close.load(), 1u);
  const auto segments = *shared.segments->lock();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].app_name, "Terminal");
  EXPECT_EQ(segments[0].end, rfc3339_utc(clock.wall_secs(), 0));
  ASSERT_EQ(shared.ai_sessions->lock()->size(), 1u);
  EXPECT_EQ(offers.load(), 0u);  // fewer than 30 ticks
}

TEST(SamplerThread, StoppedBeforeTheFirstTickEndsAtOnce) {
  TempHome home;
  SamplerShared shared = make_shared_state(paired());
  shared.running->store(false);
  ManualClock clock(kStartSecs * 1'000'000'000LL);
  Waker waker;
  bool probe_ended = false;
  SamplerOptions options;
  options.clock = &clock;
  options.platform = terminal_in_front();
  options.probe_body = [&](SamplerTicks& ticks) {
    while (ticks.receive()) {
    }
    probe_ended = true;
  };
  run_activity_sampler(shared, waker, options);  // the clock never moves: it must not wait
  EXPECT_TRUE(probe_ended);
  EXPECT_EQ(shared.today->today_sec.load(), 0u);
  EXPECT_TRUE(shared.segments->lock()->empty());
}

}  // namespace
}  // namespace vantrel
