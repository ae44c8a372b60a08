// The failure-hook chain, run in child processes: its hooks are the whole
// process's, and a failure on the main thread ends it.
#include "core/failure_hooks.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/owned_mutex.h"
#include "core/threads.h"

namespace vantrel {
namespace {

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void install_marking_hooks() {
  set_crash_report_hook([](const FailureInfo& f) {
    say("crash hook: ");
    say(f.thread.c_str());
    say("\n");
  });
  set_spill_hook([](const FailureInfo&) { say("spill hook\n"); });
}

TEST(FailureHooksDeathTest, FatalRunsCrashHookThenSpillThenDefaultReport) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        fatal("invariant broken");
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "crash hook: main\nspill hook\nthread 'main' panicked at tests/core/failure_hooks_test.cpp:[0-9]+:[0-9]+:\n"
      "invariant broken\n$");
}

// A worker's failure, by fatal or by an exception no one caught, runs the
// chain and ends that worker alone: the program goes on, and the chain runs
// again for the next one.
TEST(FailureHooksDeathTest, AFailingWorkerEndsAloneAfterTheChain) {
  EXPECT_EXIT(
      {
        static Guarded<int> record(1);
        install_marking_hooks();
        set_spill_hook([](const FailureInfo&) { say(record.try_lock() ? "spill hook: free\n" : "spill hook: busy\n"); });
        std::atomic<int> ticks{0};
        auto bystander = spawn_thread("tray-status", kStack2MiB, false, [&] {
          while (ticks.load() < 1000) {
            ticks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        });
        auto uploader = spawn_thread("uploader", kStack2MiB, false, [] {
          auto held = record.lock();
          say("uploader fails\n");
          fatal("from a worker");
        });
        uploader->join();
        auto heartbeat = spawn_thread("heartbeat", kStack2MiB, false, [] { throw std::runtime_error("nobody caught this"); });
        heartbeat->join();
        bystander->join();
        say(ticks.load() == 1000 ? "the others went on\n" : "stopped\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(3),
      "^uploader fails\ncrash hook: uploader\nspill hook: busy\nthread 'uploader' panicked at "
      "tests/core/failure_hooks_test.cpp:[0-9]+:[0-9]+:\nfrom a worker\n"
      "crash hook: heartbeat\nspill hook: busy\nthread 'heartbeat' panicked at <unknown location>:\nnobody caught this\n"
      "the others went on\n$");
}

// A lock the failing worker held as its failure unwound is poisoned: the
// record may be half-changed. The hooks skip it; the next taker ends the
// program through the chain instead of using the record on.
TEST(FailureHooksDeathTest, ALockAFailingWorkerHeldIsPoisoned) {
  EXPECT_EXIT(
      {
        static Guarded<int> record(1);
        install_marking_hooks();
        set_spill_hook([](const FailureInfo&) {
          auto taken = record.try_lock();
          say(taken ? "spill hook: took it\n" : record.poisoned() ? "spill hook: skipped\n" : "spill hook: busy\n");
        });
        auto uploader = spawn_thread("uploader", kStack2MiB, false, [] {
          auto held = record.lock();
          *held = 2;  // half-way through a change
          throw std::runtime_error("mid-change");
        });
        uploader->join();
        say("the main thread takes it\n");
        auto taken = record.lock();
        say(*taken == 2 ? "used the half-changed record\n" : "used the record\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "^crash hook: uploader\nspill hook: skipped\nthread 'uploader' panicked at <unknown location>:\nmid-change\n"
      "the main thread takes it\ncrash hook: main\nspill hook: skipped\nthread 'main' panicked at "
      "tests/core/failure_hooks_test.cpp:[0-9]+:[0-9]+:\na lock was taken after a thread failed while holding it: "
      "what it guards may be half-changed\n$");
}

// Only an exception that leaves the holder's scope poisons: one caught
// within it, or a lock taken and released while another exception unwinds
// (a destructor's), doesn't.
TEST(FailureHooks, PoisonFollowsTheHoldersUnwinding) {
  Guarded<int> caught_inside;
  {
    auto held = caught_inside.lock();
    try {
      throw std::runtime_error("handled here");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(caught_inside.poisoned());

  Guarded<int> in_a_destructor;
  struct LocksOnTheWayOut {
    Guarded<int>& record;
    ~LocksOnTheWayOut() { *record.lock() = 5; }
  };
  try {
    LocksOnTheWayOut guard{in_a_destructor};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(in_a_destructor.poisoned());
  EXPECT_EQ(*in_a_destructor.lock(), 5);

  Guarded<int> left_mid_change;
  try {
    auto held = left_mid_change.lock();
    *held = 1;
    throw std::runtime_error("left the scope");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(left_mid_change.poisoned());
}

// Threads that can't be unwound to their start (not ours, or the failure
// passed a frame that lets nothing through) would keep their locks for
// ever: the chain runs, then the program ends, as on the main thread.
TEST(FailureHooksDeathTest, AFailureThatCannotUnwindEndsTheProgramAfterTheChain) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        std::thread([] { throw std::runtime_error("nobody caught this"); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        say("went on\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "^crash hook: unnamed\nspill hook\nthread 'unnamed' panicked at <unknown location>:\nnobody caught this\n$");
  EXPECT_EXIT(
      {
        static Guarded<int> record(1);
        install_marking_hooks();
        set_spill_hook([](const FailureInfo&) { say(record.try_lock() ? "spill hook: free\n" : "spill hook: busy\n"); });
        (void)spawn_thread("heartbeat", kStack2MiB, true, [] {
          auto held = record.lock();
          const auto no_exceptions = []() noexcept { fatal("inside a noexcept frame"); };
          no_exceptions();
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        say("went on\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "^crash hook: heartbeat\nspill hook: busy\nthread 'heartbeat' panicked at .*:\ninside a noexcept frame\n$");
}

// A worker the program can't do without ends the program with its failure.
TEST(FailureHooksDeathTest, AnEssentialWorkersFailureEndsTheProgram) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        auto sampler = spawn_thread("", kStack2MiB, false, [] {
          mark_thread_essential();
          throw std::runtime_error("no display");
        });
        sampler->join();
        say("went on\n");
        ::_exit(3);
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "^crash hook: unnamed\nspill hook\nthread 'unnamed' panicked at <unknown location>:\nno display\n$");
}

TEST(FailureHooksDeathTest, AnUncaughtExceptionOnTheMainThreadEndsTheProgramAfterTheChain) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        // Past a frame that lets nothing through, as no test harness catches it.
        const auto thrower = [] { throw std::runtime_error("nobody caught this"); };
        const auto no_exceptions = [&]() noexcept { thrower(); };
        no_exceptions();
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "^crash hook: main\nspill hook\nthread 'main' panicked at <unknown location>:\nnobody caught this\n$");
}

TEST(FailureHooksDeathTest, ThreadCanChooseItsExitStatusAndLastWords) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        auto t = spawn_thread("app-context", kStack8MiB, false, [] {
          set_thread_failure_exit(7, "the application context failed during creation");
          fatal("bad manifest");
        });
        t->join();
      },
      ::testing::ExitedWithCode(7), "bad manifest\nthe application context failed during creation\n$");
}

TEST(FailureHooksDeathTest, ThrowingHookDoesNotStopTheChain) {
  EXPECT_EXIT(
      {
        set_crash_report_hook([](const FailureInfo&) { throw std::runtime_error("hook broke"); });
        set_spill_hook([](const FailureInfo&) { say("spill hook\n"); });
        fatal("first");
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "spill hook\nthread 'main' panicked at .*:\nfirst\n$");
}

// The spill hook try-locks a record the failing thread itself holds: busy,
// never a deadlock.
TEST(FailureHooksDeathTest, HookSeesRecordHeldByFailingThreadAsBusy) {
  EXPECT_EXIT(
      {
        static Guarded<int> record(1);
        set_spill_hook([](const FailureInfo&) { say(record.try_lock() ? "acquired\n" : "busy\n"); });
        auto held = record.lock();
        fatal("while holding the record");
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "^busy\n");
}

TEST(FailureHooks, DescriptionAndLocation) {
  FailureInfo f;
  f.message = "boom";
  f.file = "src/core/x.cpp";
  f.line = 12;
  f.column = 7;
  EXPECT_EQ(f.description(), "panicked at src/core/x.cpp:12:7:\nboom");
  EXPECT_EQ(f.location(), "src/core/x.cpp:12");
  FailureInfo none;
  EXPECT_EQ(none.description(), "panicked at <unknown location>");
  EXPECT_FALSE(none.location());
  EXPECT_EQ(failure_thread_name(), "main");
  std::string other;
  std::thread([&] { other = failure_thread_name(); }).join();
  EXPECT_EQ(other, "unnamed");
  // Workers started without a name say so too.
  std::string worker;
  auto t = spawn_thread("", kStack2MiB, false, [&] { worker = failure_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(worker, "unnamed");
}

}  // namespace
}  // namespace vantrel
