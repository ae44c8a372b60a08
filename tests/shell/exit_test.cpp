// The exit path through the fake shell's loop, and the failure spill.
#include "shell/exit.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/data_dir.h"
#include "core/failure_hooks.h"
#include "core/spill.h"
#include "core/uploader.h"
#include "shell/fake/fake_shell.h"
#include "support/eventually.h"
#include "support/lock_holder.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::test_segment;
using testing::test_session;

struct ExitFixture : ::testing::Test {
  TempHome home;
  ExitHandles h{std::make_shared<SharedConfig>(default_config()), std::make_shared<SharedFlag>(true),
                std::make_shared<SamplerHandleSlot>(), std::make_shared<UploadBatch>(),
                std::make_shared<SharedSegments>(), std::make_shared<SharedAiSessions>()};

  Spill spill() const {
    auto parsed = parse_spill(read_file(data_file(kSpillFileName)));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : Spill{};
  }
  bool spill_exists() const { return std::filesystem::exists(home.data_dir() / kSpillFileName); }

  // Runs the fake shell until an exit request, the exit handler installed.
  void run_until_exit() {
    FakeShell shell;
    ASSERT_TRUE(shell.build({}, {}));
    shell.post([&] { shell.handle()->request_exit(0); });
    EXPECT_EQ(shell.run(make_run_event_handler(h)), 0);
  }
};

TEST_F(ExitFixture, SavesSettingsJoinsSamplerAndSpillsBatchFirst) {
  h.config->lock()->tracking = true;
  *h.batch->lock() = BatchRecords{{test_segment("InFlight")}, {test_session("in-flight")}};
  h.segments->lock()->push_back(test_segment("Buffered", 1'760'000'100));
  h.ai_sessions->lock()->push_back(test_session("buffered"));

  // A stand-in sampler: sleeps until woken, then closes its open segment.
  auto waker = std::make_shared<Waker>();
  auto sampler = spawn_thread("sampler", kStack2MiB, false, [&, waker] {
    while (h.running->load()) waker->wait_for(std::chrono::seconds(30));
    push_segment(*h.segments, test_segment("OpenAtExit", 1'760'000'200));
  });
  ASSERT_TRUE(sampler);
  *h.sampler_handle->lock() = SamplerThread{std::move(*sampler), waker};

  const auto started = std::chrono::steady_clock::now();
  run_until_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // woken, not timed out

  EXPECT_FALSE(h.running->load());
  EXPECT_FALSE(h.sampler_handle->lock()->has_value());
  EXPECT_FALSE(h.batch->lock()->has_value());
  const Spill s = spill();
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.segments[0].app_name, "InFlight");
  EXPECT_EQ(s.segments[1].app_name, "Buffered");
  EXPECT_EQ(s.segments[2].app_name, "OpenAtExit");
  ASSERT_EQ(s.ai_sessions.size(), 2u);
  EXPECT_EQ(s.ai_sessions[0].external_id, "in-flight");
  EXPECT_EQ(s.ai_sessions[1].external_id, "buffered");
  // The buffers stay as they are.
  EXPECT_EQ(h.segments->lock()->size(), 2u);

  auto saved = read_config_file();
  ASSERT_EQ(saved.kind, ConfigFileRead::Kind::ok);
  EXPECT_TRUE(saved.config.tracking);
}

TEST_F(ExitFixture, NothingLeftRemovesTheSpillFile) {
  write_spill_file(spill_buffers(std::vector<Segment>{test_segment("Old")}, {}));
  ASSERT_TRUE(spill_exists());
  run_until_exit();
  EXPECT_FALSE(spill_exists());
}

TEST_F(ExitFixture, OneBufferedSegmentAlone) {
  h.segments->lock()->push_back(test_segment("Only"));
  run_until_exit();
  const Spill s = spill();
  EXPECT_EQ(s.segments.size(), 1u);
  EXPECT_TRUE(s.ai_sessions.empty());
}

// The headless program stopped while it holds the file's lock: quitting
// gives up on the spill after a bounded wait and says what was not saved.
TEST_F(ExitFixture, StoppedHolderOfTheSpillLockDoesNotHoldUpQuitting) {
  std::filesystem::create_directories(home.data_dir());
  *h.batch->lock() = BatchRecords{{test_segment("InFlight")}, {test_session("in-flight")}};
  h.segments->lock()->push_back(test_segment("Buffered", 1'760'000'100));
  testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
  auto quitting = std::async(std::launch::async, [&] { run_until_exit(); });
  const bool returned = quitting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "quitting waits for the stopped holder";
  holder.kill();
  quitting.wait();
  EXPECT_FALSE(spill_exists());
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_NE(log.find("spill file not written at exit (pending-upload.lock held by another process for 3 s) — 2 "
                     "segments / 1 AI sessions not saved"),
            std::string::npos)
      << log;
}

// The start-up read was refused (the other program held the file's lock
// past the wait), so the uploader reads the file again at its next cycle.
// Quitting while that read waits for the lock: the exit's save, which waits
// too, still carries the file's records the uploader took meanwhile.
TEST_F(ExitFixture, QuittingWhileTheUploaderReadsTheFileLateKeepsItsRecords) {
  write_spill_file(spill_buffers(std::vector<Segment>{test_segment("Earlier")},
                                 std::vector<AiSessionOut>{test_session("earlier-r1765000000")}));
  testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
  ASSERT_FALSE(replay_spill(*h.segments, *h.ai_sessions));
  h.segments->lock()->push_back(test_segment("ThisRun", 1'760'000'100));
  h.ai_sessions->lock()->push_back(test_session("this-run-r1765000100"));

  // Unpaired: each cycle reads the file when unread, then mirrors the buffers.
  UploaderShared shared{h.config,
                        h.segments,
                        h.ai_sessions,
                        h.running,
                        std::make_shared<SharedFlag>(false),
                        h.batch,
                        std::make_shared<ScreenshotQueue>(),
                        std::make_shared<SharedFlag>(false)};
  Uploader uploader(shared);
  auto cycling = std::async(std::launch::async, [&] { uploader.cycle(); });
  // The cycle's read holds the spill mutex while it waits for the holder.
  ASSERT_TRUE(testing::eventually([] {
    if (!spill_file_mutex().try_lock()) return true;
    spill_file_mutex().unlock();
    return false;
  }, std::chrono::seconds(10)));
  auto quitting = std::async(std::launch::async, [&] { run_until_exit(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  holder.resume();  // lets go of the lock well within both waits
  cycling.wait();
  quitting.wait();

  const Spill s = spill();
  std::vector<std::string> apps, ids;
  for (const auto& segment : s.segments) apps.push_back(segment.app_name);
  for (const auto& session : s.ai_sessions) ids.push_back(session.external_id);
  EXPECT_EQ(apps, (std::vector<std::string>{"Earlier", "ThisRun"})) << read_file(data_file("agent.log"));
  EXPECT_EQ(ids, (std::vector<std::string>{"earlier-r1765000000", "this-run-r1765000100"}));
}

// Quitting while the other program holds the lock: the exit line counts
// only what the file doesn't hold already, from this run's earlier save or
// from the start-up read.
TEST_F(ExitFixture, TheExitLineCountsOnlyWhatTheFileLacks) {
  write_spill_file(spill_buffers(std::vector<Segment>{}, std::vector<AiSessionOut>{test_session("earlier-r1")}));
  ASSERT_TRUE(replay_spill(*h.segments, *h.ai_sessions));
  h.segments->lock()->push_back(test_segment("Saved", 1'760'000'100));
  for (const char* id : {"saved-a-r2", "saved-b-r2", "saved-c-r2"}) h.ai_sessions->lock()->push_back(test_session(id));
  const SegmentBuffer segments = *h.segments->lock();
  const AiSessionBuffer sessions = *h.ai_sessions->lock();
  ASSERT_TRUE(save_spill(own_spill(segments, sessions)));
  // Since the save: a segment, a session, and a newer state of a saved one.
  h.segments->lock()->push_back(test_segment("Later", 1'760'000'200));
  h.ai_sessions->lock()->push_back(test_session("later-r3"));
  (*h.ai_sessions->lock())[1].working_sec += 30;

  testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
  run_until_exit();
  holder.kill();
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_NE(log.find("spill file not written at exit (pending-upload.lock held by another process for 3 s) — 1 "
                     "segments / 2 AI sessions not saved"),
            std::string::npos)
      << log;
}

TEST_F(ExitFixture, OtherEventsAreIgnored) {
  h.segments->lock()->push_back(test_segment("Only"));
  FakeShell shell;
  for (RunEventKind kind : {RunEventKind::ready, RunEventKind::exit_requested})
    on_run_event(h, *shell.handle(), RunEvent{kind, 0});
  EXPECT_TRUE(h.running->load());
  EXPECT_FALSE(spill_exists());
}

// A worker failed half-way through changing the segment buffer: the exit
// handler doesn't spill the half-changed buffer but ends the program
// through the failure chain, whose spill keeps what it can trust.
TEST_F(ExitFixture, ABufferAFailingWorkerLeftHalfChangedEndsTheProgram) {
  h.segments->lock()->push_back(test_segment("Before"));
  h.ai_sessions->lock()->push_back(test_session("buffered"));
  EXPECT_EXIT(
      {
        set_spill_hook(make_spill_on_panic(PanicSpillHandles{h.segments, h.ai_sessions, h.batch}));
        auto worker = spawn_thread("uploader", kStack2MiB, false, [this] {
          auto segments = h.segments->lock();
          segments->push_back(test_segment("HalfDone"));
          throw std::runtime_error("failed mid-change");
        });
        worker->join();
        run_until_exit();
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "thread 'main' panicked at .*:\na lock was taken after a thread failed while holding it");
  const Spill s = spill();
  EXPECT_TRUE(s.segments.empty());
  ASSERT_EQ(s.ai_sessions.size(), 1u);
  EXPECT_EQ(s.ai_sessions[0].external_id, "buffered");
}

struct PanicFixture : ::testing::Test {
  TempHome home;
  PanicSpillHandles h{std::make_shared<SharedSegments>(), std::make_shared<SharedAiSessions>(),
                      std::make_shared<UploadBatch>()};
  FailureInfo failure{std::string("index out of range"), std::string("src/capture/sampler.cpp"), 42, 7, "main"};

  std::string log() const { return read_file(data_file("agent.log")); }
};

TEST_F(PanicFixture, SkipsTheBufferTheFailingThreadHoldsAndCopiesTheBatch) {
  *h.batch->lock() = BatchRecords{{test_segment("InFlight")}, {test_session("in-flight")}};
  h.segments->lock()->push_back(test_segment("Buffered"));
  h.ai_sessions->lock()->push_back(test_session("buffered"));
  {
    auto held = h.segments->lock();  // the failing thread holds `segments`
    spill_on_panic(h, failure);
  }
  auto parsed = parse_spill(read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->segments.size(), 1u);
  EXPECT_EQ(parsed->segments[0].app_name, "InFlight");
  ASSERT_EQ(parsed->ai_sessions.size(), 2u);
  EXPECT_TRUE(h.batch->lock()->has_value());  // copied, not taken
  EXPECT_NE(log().find("panic: panicked at src/capture/sampler.cpp:42:7:\nindex out of range"), std::string::npos);
  EXPECT_NE(log().find("panic: spilled 1 segments / 2 sessions for the next launch"), std::string::npos);
}

TEST_F(PanicFixture, EmptyBuffersLeaveTheFileAlone) {
  write_spill_file(spill_buffers(std::vector<Segment>{test_segment("Earlier")}, {}));
  const std::string before = read_file(data_file(kSpillFileName));
  spill_on_panic(h, failure);
  EXPECT_EQ(read_file(data_file(kSpillFileName)), before);
  EXPECT_NE(log().find("panic: panicked at"), std::string::npos);
  EXPECT_EQ(log().find("panic: spilled"), std::string::npos);
}

TEST_F(PanicFixture, BusySpillLockSkipsTheWrite) {
  h.segments->lock()->push_back(test_segment("Buffered"));
  {
    std::lock_guard<OwnedMutex> busy(spill_file_mutex());
    spill_on_panic(h, failure);
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / kSpillFileName));
  EXPECT_EQ(log().find("panic: spilled"), std::string::npos);
}

// A start-up that could not read the file, then a failure: where it ends the
// process the file's records are kept beside the buffers'; a worker that ends
// alone leaves the file as it is for the next read.
TEST_F(PanicFixture, FailureAfterAnUnreadStartKeepsTheFilesRecords) {
  write_spill_file(spill_buffers(std::vector<Segment>{test_segment("Earlier")}, {}));
  const std::string before = read_file(data_file(kSpillFileName));
  SharedSegments unread_segments;
  SharedAiSessions unread_sessions;
  {
    testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
    ASSERT_FALSE(replay_spill(unread_segments, unread_sessions));
  }
  h.segments->lock()->push_back(test_segment("Buffered"));

  std::thread([&] { spill_on_panic(h, failure); }).join();
  EXPECT_EQ(read_file(data_file(kSpillFileName)), before);

  spill_on_panic(h, failure);  // the main thread: the process ends
  auto parsed = parse_spill(read_file(data_file(kSpillFileName)));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->segments.size(), 2u);
  EXPECT_EQ(parsed->segments[0].app_name, "Earlier");
  EXPECT_EQ(parsed->segments[1].app_name, "Buffered");
  EXPECT_TRUE(replay_spill(unread_segments, unread_sessions));  // as the next start would
}

}  // namespace
}  // namespace vantrel
