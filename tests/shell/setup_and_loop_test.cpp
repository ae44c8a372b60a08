// The fake shell's loop and the setup step on it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "capture/sampler.h"
#include "core/crash_report.h"
#include "core/data_dir.h"
#include "core/failure_hooks.h"
#include "core/spill.h"
#include "shell/exit.h"
#include "shell/fake/fake_shell.h"
#include "shell/setup.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;

SetupInputs empty_inputs(Config config) {
  SetupInputs in;
  in.tab_sender = in.tab_receiver = std::make_shared<TabEvents>();
  in.ai_sender = in.ai_receiver = std::make_shared<WebAiObservations>();
  in.app_handle = std::make_shared<AppHandleSlot>();
  in.extension_keyed_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  in.extension_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  in.config = std::make_shared<SharedConfig>(std::move(config));
  in.segments = std::make_shared<SharedSegments>();
  in.ai_sessions = std::make_shared<SharedAiSessions>();
  // Cleared at once: the uploader started by setup ends after its first
  // sleep, and with empty buffers that cycle touches nothing.
  in.running = std::make_shared<SharedFlag>(false);
  in.today = std::make_shared<TodayCounters>();
  in.screenshots = std::make_shared<ScreenshotQueue>();
  in.screenshots_allowed = std::make_shared<SharedFlag>(true);
  in.activity = std::make_shared<SharedActivity>();
  in.icons = std::make_shared<SharedAppIcons>();
  in.sampler_handle = std::make_shared<SamplerHandleSlot>();
  in.auth_failed = std::make_shared<SharedFlag>(false);
  in.batch = std::make_shared<UploadBatch>();
  in.project_prompt = std::make_shared<SharedProjectPrompt>();
  in.widget = std::make_shared<SharedWidget>();
  in.tray_menu = std::make_shared<TrayMenu>();
  return in;
}

TEST(FakeShell, LoopRunsSetupOnceThenEndsOnExitRequest) {
  FakeShell shell;
  int setups = 0;
  std::thread::id loop_thread, task_thread;
  ShellParts parts;
  parts.setup = [&](const AppHandlePtr&) {
    ++setups;
    return Status{};
  };
  ASSERT_TRUE(shell.build(parts, AppContext{"0.3.4", "u", "k"}));
  EXPECT_EQ(shell.context()->version, "0.3.4");
  std::vector<RunEventKind> seen;
  int code = -1;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    code = shell.run([&](AppHandle&, const RunEvent& e) { seen.push_back(e.kind); });
  });
  ASSERT_TRUE(shell.wait_until_running(std::chrono::seconds(5)));
  shell.post([&] { task_thread = std::this_thread::get_id(); });
  shell.handle()->request_exit(3);
  shell.handle()->request_exit(9);  // a later request changes nothing
  loop.join();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(task_thread, loop_thread);
  EXPECT_EQ(seen, (std::vector<RunEventKind>{RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_EQ(shell.exit_requests(), (std::vector<int>{3, 9}));
}

TEST(FakeShell, RestartAndFailedBuild) {
  FakeShell shell;
  ASSERT_TRUE(shell.build({}, {}));
  shell.handle()->request_restart();  // before the loop: remembered
  EXPECT_EQ(shell.run({}), kRestartExitCode);

  FakeShell broken;
  broken.fail_build("no display");
  EXPECT_EQ(broken.build({}, {}).error(), "no display");
}

TEST(FakeShell, FailedSetupIsReportedAsFailure) {
  FakeShell shell;
  std::string failure;
  shell.on_setup_failure([&](const std::string& e) { failure = e; });
  ShellParts parts;
  parts.setup = [](const AppHandlePtr&) { return Status(fail("tray failed")); };
  ASSERT_TRUE(shell.build(parts, {}));
  shell.handle()->request_exit(0);
  shell.run({});
  EXPECT_EQ(failure, "tray failed");
}

TEST(Setup, FillsHandleShowsWidgetAndSwitchesLoginItem) {
  TempHome home;
  struct Case {
    std::string token;
    bool autostart;
    std::vector<std::string> login_calls;
  };
  const Case cases[] = {{"vant_t", true, {"enable"}}, {"vant_t", false, {}}, {"", true, {}}};
  for (const Case& c : cases) {
    FakeShell shell;
    Config config = default_config();
    config.device_token = c.token;
    config.autostart = c.autostart;
    SetupInputs in = empty_inputs(config);
    ShellParts parts;
    parts.setup = make_setup(in);
    parts.on_second_instance = make_second_instance(WidgetHandles{in.config, in.widget});
    ASSERT_TRUE(shell.build(parts, {}));
    shell.second_launch();
    shell.post([&] { shell.handle()->request_exit(0); });
    shell.run({});
    EXPECT_EQ(*in.app_handle->lock(), shell.handle());
    EXPECT_EQ(shell.login_items().calls(), c.login_calls) << c.token << c.autostart;
    // The second launch surfaces the widget as the panel.
    EXPECT_TRUE(shell.window("mini")->visible);
    EXPECT_EQ(in.widget->lock()->mode, WidgetMode::panel);
    ASSERT_FALSE(shell.emitted().empty());
    EXPECT_EQ(shell.emitted().back().second, R"({"mode":"panel","up":true})");  // near the bottom
  }
  EXPECT_NE(read_file(data_file("agent.log")).find("second launch attempt — surfacing the running instance"),
            std::string::npos);
}

TEST(Setup, LoginItemFailureIsLogged) {
  TempHome home;
  FakeShell shell;
  shell.login_items().fail_with("launch agent refused");
  Config config = default_config();
  config.device_token = "vant_t";
  SetupInputs in = empty_inputs(config);
  ASSERT_TRUE(setup_app(shell.handle(), in));
  EXPECT_NE(read_file(data_file("agent.log")).find("autostart enable: launch agent refused"), std::string::npos);
}

TEST(TraySetup, BuildFailureEndsTheSetupStep) {
  TempHome home;
  FakeShell shell;
  shell.fail_tray("no status area");
  SetupInputs in = empty_inputs(default_config());
  const Status status = setup_app(shell.handle(), in);
  EXPECT_EQ(status.error(), "no status area");
  EXPECT_FALSE(shell.window("mini")->visible) << "the widget is not shown after a failed tray build";
  EXPECT_TRUE(in.sampler_handle->lock()->has_value()) << "the workers before the tray are running";
  // The sampler ends on its own: running is cleared.
  auto sampler = std::move(**in.sampler_handle->lock());
  sampler.waker->wake();
  sampler.thread.join();
}

TEST(TraySetup, QuitFromTheMenuSpillsTheBuffers) {
  TempHome home;
  FakeShell shell;
  SetupInputs in = empty_inputs(default_config());
  in.tray_menu = std::make_shared<TrayMenu>();
  in.segments->lock()->push_back(testing::test_segment("Buffered"));
  ShellParts parts;
  parts.setup = make_setup(in);
  ASSERT_TRUE(shell.build(parts, {}));
  shell.post([&] { shell.click_tray_item("quit"); });
  const ExitHandles exit{in.config, in.running, in.sampler_handle, in.batch, in.segments, in.ai_sessions};
  EXPECT_EQ(shell.run(make_run_event_handler(exit)), 0);
  EXPECT_TRUE(in.tray_menu->attached());
  auto spill = parse_spill(testing::read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(spill) << spill.error();
  ASSERT_EQ(spill->segments.size(), 1u);
}

// A worker that fails (here the tray refresher, whose tray calls throw)
// runs the failure chain and ends alone: the batch the uploader has out
// and the buffer go to the spill file, and the program with its tray and
// widget goes on until the user quits.
TEST(TraySetup, AFailingWorkerEndsAloneAndItsFailureSpillsTheBatch) {
  TempHome home;
  FakeShell shell;
  SetupInputs in = empty_inputs(default_config());
  in.running->store(true);
  in.batch->lock()->emplace(BatchRecords{{testing::test_segment("InFlight")}, {}});
  in.segments->lock()->push_back(testing::test_segment("Buffered"));
  set_spill_hook(make_spill_on_panic(PanicSpillHandles{in.segments, in.ai_sessions, in.batch}));
  shell.fail_item_text("today", "the status area went away");
  ShellParts parts;
  parts.setup = make_setup(in);
  ASSERT_TRUE(shell.build(parts, {}));
  const ExitHandles exit{in.config, in.running, in.sampler_handle, in.batch, in.segments, in.ai_sessions};
  int code = -1;
  std::thread loop([&] { code = shell.run(make_run_event_handler(exit)); });
  const auto log = [] { return read_file(data_file("agent.log")); };
  ASSERT_TRUE(testing::eventually([&] { return log().find("panic: spilled 2 segments / 0 sessions") != std::string::npos; }))
      << log();
  EXPECT_NE(log().find("panic: panicked at <unknown location>:\nthe status area went away"), std::string::npos);
  auto spill = parse_spill(read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(spill) << spill.error();
  ASSERT_EQ(spill->segments.size(), 2u);
  EXPECT_EQ(spill->segments[0].app_name, "InFlight");
  EXPECT_EQ(spill->segments[1].app_name, "Buffered");
  EXPECT_TRUE(in.batch->lock()->has_value()) << "a copy: the uploader still owns its batch";

  // The program goes on: its loop answers, its tray and widget are there.
  std::atomic<bool> answered{false};
  shell.post([&] { answered = true; });
  EXPECT_TRUE(testing::eventually([&] { return answered.load(); }));
  EXPECT_FALSE(shell.tray_items().empty());
  EXPECT_TRUE(shell.window("mini")->visible);
  in.segments->lock()->push_back(testing::test_segment("Later"));
  shell.post([&] { shell.click_tray_item("quit"); });
  loop.join();
  EXPECT_EQ(code, 0);
  set_spill_hook(nullptr);
  spill = parse_spill(read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(spill) << spill.error();
  // The exit spill has the batch and what was buffered by then.
  ASSERT_GE(spill->segments.size(), 3u);
  EXPECT_EQ(spill->segments[0].app_name, "InFlight");
  EXPECT_EQ(spill->segments[1].app_name, "Buffered");
  EXPECT_EQ(spill->segments[2].app_name, "Later");
}

// When the sampler ends, the tab reports and the web AI observations it
// read find their channels closed: nothing piles up for a reader that is
// gone.
TEST(Setup, TheSamplersChannelsCloseWhenItEnds) {
  TempHome home;
  SetupInputs in = empty_inputs(default_config());  // `running` clear: it ends at once
  SamplerThread sampler = start_activity_sampler(in);
  sampler.thread.join();
  EXPECT_FALSE(in.tab_sender->try_send(TabRecord{"example.org", "/", std::nullopt, std::nullopt}));
  EXPECT_FALSE(in.ai_sender->try_send(SessionObservation{}));
  EXPECT_EQ(in.tab_sender->size(), 0u);
  EXPECT_EQ(in.ai_sender->size(), 0u);
}

// A sampler that fails doesn't leave a program that says "tracking" and
// tracks nothing: the failure writes its crash report and spills what is
// buffered, then the program ends.
TEST(SetupDeathTest, ASamplerThatFailsEndsTheProgramAfterItsReportAndSpill) {
  TempHome home;
  SetupInputs in = empty_inputs(default_config());
  in.running->store(true);
  in.segments->lock()->push_back(testing::test_segment("Buffered"));
  EXPECT_EXIT(
      {
        set_spill_hook(make_spill_on_panic(PanicSpillHandles{in.segments, in.ai_sessions, in.batch}));
        install_crash_report_hook("desktop");
        set_sampler_platform([]() -> SamplerPlatform { throw std::runtime_error("no window system"); });
        SamplerThread sampler = start_activity_sampler(in);
        sampler.thread.join();
        ::_exit(3);  // the program went on without its sampler
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "thread 'unnamed' panicked at <unknown location>:\nno window system\n$");
  auto spill = parse_spill(read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(spill) << spill.error();
  ASSERT_EQ(spill->segments.size(), 1u);
  EXPECT_EQ(spill->segments[0].app_name, "Buffered");
  EXPECT_EQ(list_crash_files().size(), 1u);
}

// The sampler can't start its probe thread (no room for another stack):
// the program ends with that failure instead of sampling without probes.
TEST(SetupDeathTest, ASamplerWhoseProbeThreadCantStartEndsTheProgram) {
  // A process of its own: no stack of an earlier test's thread waits in the
  // C library's cache for the probe thread to reuse.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  SetupInputs in = empty_inputs(default_config());
  EXPECT_EXIT(
      {
        set_sampler_platform([] {
          // Called on the sampler thread just before it starts the probe
          // thread: from here on no new mapping fits.
          size_t pages = 0;
          std::ifstream("/proc/self/statm") >> pages;
          const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
          const rlimit limit{now + 512 * 1024, RLIM_INFINITY};
          ::setrlimit(RLIMIT_AS, &limit);
          return SamplerPlatform{};
        });
        SamplerThread sampler = start_activity_sampler(in);
        sampler.thread.join();
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "failed to spawn thread: Resource temporarily unavailable\n$");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace vantrel
