// The failure-hook chain, run in child processes since it ends the process.
#include "core/failure_hooks.h"

#include <unistd.h>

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

TEST(FailureHooksDeathTest, FatalFromAnyThreadNamesIt) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        auto t = spawn_thread("uploader", kStack2MiB, false, [] { fatal("from a worker"); });
        t->join();
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "crash hook: uploader\nspill hook\nthread 'uploader' panicked");
  EXPECT_EXIT(
      {
        install_marking_hooks();
        std::thread([] { fatal("from a plain thread"); }).join();
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "crash hook: unnamed\n");
}

TEST(FailureHooksDeathTest, UncaughtExceptionGoesThroughTheChain) {
  EXPECT_EXIT(
      {
        install_marking_hooks();
        std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
      },
      ::testing::ExitedWithCode(kFailureExitStatus),
      "crash hook: unnamed\nspill hook\nthread 'unnamed' panicked at <unknown location>:\nnobody caught this\n");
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
