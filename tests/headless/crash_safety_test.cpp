// The built program under "run", killed with SIGKILL at random instants
// while it replays and saves the spill file: every record of the file is
// there again after each kill, the desktop's segments included.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/eventually.h"
#include "support/lock_holder.h"
#include "core/spill.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr int kMaxKills = 200;
constexpr int kMinKills = 50;
// Kills go on for this long, and past it until kMinKills were made.
constexpr auto kMaxTime = std::chrono::seconds(60);

std::set<std::string> ids_of(const std::vector<AiSessionOut>& sessions) {
  std::set<std::string> out;
  for (const auto& s : sessions) out.insert(s.external_id);
  return out;
}

TEST(CrashSafety, KilledDuringReplayAndSavesKeepsEveryRecord) {
  TempHome home;
  // A token that can't go into a header: nothing is ever sent, so every
  // record must stay in the file (uploads park at once, then save).
  home.write("Library/Application Support/vantrel/config.json",
             R"({"server_url":"http://127.0.0.1:47913","device_token":"not sendable","tracking":true,)"
             R"("screenshots":false,"ocr":false,"listener_key":"vrq_fixed","auto_update":false})");
  std::vector<Segment> segments;
  for (int i = 0; i < 500; ++i) segments.push_back(testing::test_segment("Desk" + std::to_string(i), 1'760'000'000 + i));
  std::vector<AiSessionOut> sessions;
  for (int i = 0; i < 3000; ++i) sessions.push_back(testing::test_session("s" + std::to_string(i) + "-r1"));
  write_spill_file(spill_buffers(segments, sessions));
  const auto spill_path = home.data_dir() / kSpillFileName;
  const std::set<std::string> wanted = ids_of(sessions);

  // How long this machine takes from the start to the replay: the kills
  // must reach past it, and a busy machine (a whole suite in parallel) takes
  // many times the quiet one's 100 ms. The first start runs until the
  // replay is logged, then is killed like the others.
  int window_ms = 250;
  {
    testing::HeadlessProcess child({"run"}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
    const auto started = std::chrono::steady_clock::now();
    const bool replayed = testing::eventually(
        [&] { return testing::read_file(home.data_dir() / "agent.log").find("replaying 3000") != std::string::npos; },
        std::chrono::seconds(30));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    child.send_signal(SIGKILL);
    ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
    ASSERT_TRUE(replayed) << "the replay was never logged";
    window_ms = std::max<int>(window_ms, static_cast<int>(took.count() * 3 / 2));
  }
  std::mt19937 random(27);  // fixed: a failure can be run again
  std::uniform_int_distribution<int> delay_ms(0, window_ms);
  const auto began = std::chrono::steady_clock::now();
  int kills = 0, losses = 0, after_replay = 0;
  size_t replays_logged = 1;  // the first start's
  while (kills < kMaxKills && (std::chrono::steady_clock::now() - began < kMaxTime || kills < kMinKills)) {
    {
      testing::HeadlessProcess child({"run"}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      child.send_signal(SIGKILL);
      auto ended = child.wait(std::chrono::seconds(10));
      ASSERT_TRUE(ended);
      if (ended->signal != SIGKILL) {
        ADD_FAILURE() << "ended before the kill: " << ended->out << ended->err;
        break;
      }
    }
    ++kills;
    // Kills that came once the replay had begun (it is logged before the write-back).
    const std::string log = testing::read_file(home.data_dir() / "agent.log");
    size_t replays = 0;
    for (size_t at = log.find("replaying 3000"); at != std::string::npos; at = log.find("replaying 3000", at + 1))
      ++replays;
    if (replays > replays_logged) ++after_replay;
    replays_logged = replays;
    // What the next start reads.
    auto spill = parse_spill(testing::read_file(spill_path));
    bool whole = spill && spill->segments == segments;
    if (whole) {
      const std::set<std::string> have = ids_of(spill->ai_sessions);
      for (const auto& id : wanted) whole = whole && have.count(id) == 1;
    }
    if (!whole) {
      ++losses;
      ADD_FAILURE() << "records lost after kill " << kills;
      break;  // the file's records are gone; later kills prove nothing
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_EQ(e.path().filename().string().rfind("pending-upload.bad-", 0), std::string::npos) << e.path();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("crash safety: %d kills in %lld s within %d ms of the start (%d after the replay began), %d with records lost\n",
              kills, static_cast<long long>(secs.count()), window_ms, after_replay, losses);
  EXPECT_GE(kills, kMinKills);
  EXPECT_GT(after_replay, 0);
  EXPECT_NE(testing::read_file(home.data_dir() / "agent.log").find("replaying 3000 unsent AI session(s)"),
            std::string::npos);
}

// The built program started under a descriptor limit so low that the spill
// file (or its lock) can't be opened at some step: whatever step that is,
// the file still holds both programs' records afterwards, never kept aside.
TEST(CrashSafety, RunUnderADescriptorLimitKeepsTheFile) {
  for (int limit = 4; limit <= 9; ++limit) {
    SCOPED_TRACE(limit);
    TempHome home;
    home.write("Library/Application Support/vantrel/config.json",
               R"({"server_url":"http://127.0.0.1:47913","device_token":"not sendable","tracking":true,)"
               R"("screenshots":false,"ocr":false,"auto_update":false})");
    std::vector<AiSessionOut> sessions{testing::test_session("d1-r1-desktop"), testing::test_session("h1-r1-agent")};
    write_spill_file(spill_buffers(std::vector<Segment>{testing::test_segment("Desk")}, sessions));
    const auto spill_path = home.data_dir() / kSpillFileName;
    const std::string limit_arg = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    testing::ChildProcess child("/usr/bin/prlimit", {limit_arg, VANTREL_HEADLESS_BINARY, "run"}, home.path(),
                                {{"VANTREL_NO_AUTO_UPDATE", "1"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    child.send_signal(SIGTERM);
    auto ended = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << child.output();
    auto spill = parse_spill(testing::read_file(spill_path));
    ASSERT_TRUE(spill) << "no spill file left: " << child.output();
    EXPECT_EQ(spill->segments.size(), 1u);
    // The ids of an earlier build's file, read as the service's form.
    EXPECT_EQ(ids_of(spill->ai_sessions), (std::set<std::string>{"d1-r1", "h1-r1"})) << child.output();
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      EXPECT_EQ(e.path().filename().string().rfind("pending-upload.bad-", 0), std::string::npos) << e.path();
  }
}

// Two programs that both have pid 1, each the first process of a pid
// namespace of its own (as sandboxes start them): the second replays none
// of the records the first one replayed and still owns.
TEST(CrashSafety, ProgramsWithOnePidInTwoPidNamespacesReplayEachRecordOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  TempHome home;
  home.write("Library/Application Support/vantrel/config.json",
             R"({"server_url":"http://127.0.0.1:47913","device_token":"not sendable","tracking":true,)"
             R"("screenshots":false,"ocr":false,"auto_update":false})");
  write_spill_file(spill_buffers(std::vector<Segment>{}, {testing::test_session("a-r1-desktop"),
                                                          testing::test_session("b-r1-desktop"),
                                                          testing::test_session("c-r1-desktop")}));
  const auto log = [&] { return testing::read_file(home.data_dir() / "agent.log"); };
  const auto started = [&](size_t count) {
    return testing::eventually(
        [&] {
          const std::string text = log();
          size_t n = 0;
          for (size_t at = text.find("headless agent 0.3.4 running"); at != std::string::npos;
               at = text.find("headless agent 0.3.4 running", at + 1))
            ++n;
          return n >= count;
        },
        std::chrono::seconds(30));
  };
  const std::vector<std::string> in_namespace{"--pid", "--fork", "--kill-child=SIGTERM", VANTREL_HEADLESS_BINARY, "run"};
  testing::ChildProcess first("/usr/bin/unshare", in_namespace, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
  ASSERT_TRUE(started(1)) << first.output();
  testing::ChildProcess second("/usr/bin/unshare", in_namespace, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
  ASSERT_TRUE(started(2)) << second.output();
  const std::string text = log();
  size_t replays = 0;
  for (size_t at = text.find("replaying 3 unsent"); at != std::string::npos; at = text.find("replaying 3 unsent", at + 1))
    ++replays;
  EXPECT_EQ(replays, 1u) << text;
  EXPECT_EQ(text.find("replaying 1 unsent"), std::string::npos) << text;
  // unshare waits for the program and ignores SIGTERM itself: the program
  // (its one child) gets it.
  for (auto* child : {&second, &first}) {
    const std::string children = testing::read_file("/proc/" + std::to_string(child->pid()) + "/task/" +
                                                    std::to_string(child->pid()) + "/children");
    ASSERT_FALSE(children.empty());
    ::kill(std::stoi(children), SIGTERM);
    EXPECT_TRUE(child->wait(std::chrono::seconds(30))) << child->output();
  }
}

// The desktop program stopped (Ctrl-Z, a frozen cgroup) while it holds the
// spill file's lock: the headless program starts, runs and stops all the
// same, each save giving up after a bounded wait; at the end it says what
// it could not save, and the file still holds what was in it.
TEST(CrashSafety, StoppedHolderOfTheSpillLockHoldsNothingUp) {
  TempHome home;
  home.write("Library/Application Support/vantrel/config.json",
             R"({"server_url":"http://127.0.0.1:47913","device_token":"not sendable","tracking":true,)"
             R"("screenshots":false,"ocr":false,"auto_update":false})");
  testing::write_claude_code_transcript(home, "8c2f4e1a-5b3d-4c7e-9f10-2a6b8d4e0c31");
  std::vector<AiSessionOut> desktop_sessions{testing::test_session("d1-r1"), testing::test_session("d2-r1")};
  write_spill_file(spill_buffers(std::vector<Segment>{testing::test_segment("Desk")}, desktop_sessions));
  const auto spill_path = home.data_dir() / kSpillFileName;
  const std::string before = testing::read_file(spill_path);
  testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);

  testing::HeadlessProcess child({"run"}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
  const auto log = [&] { return testing::read_file(home.data_dir() / "agent.log"); };
  // The start-up's read gives up after its bounded wait.
  ASSERT_TRUE(testing::eventually([&] { return log().find("headless agent 0.3.4 running") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << log();
  EXPECT_NE(log().find("spill file not read (pending-upload.lock held by another process for 3 s)"), std::string::npos)
      << log();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // into the first tick
  child.send_signal(SIGTERM);
  auto ended = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the stop waits for the stopped holder: " << log();
  EXPECT_EQ(ended->exit_status, 0);
  EXPECT_NE(log().find("spill file not written at exit (pending-upload.lock held by another process for 3 s) — 1 AI "
                       "sessions not saved"),
            std::string::npos)
      << log();
  EXPECT_EQ(testing::read_file(spill_path), before);
}

}  // namespace
}  // namespace vantrel
