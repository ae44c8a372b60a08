// The headless bookkeeping: crediting, merging, closing and reopening
// sessions, the checkpoint copies, the buffer cap and the spill file.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/spill.h"
#include "core/time_format.h"
#include "headless/session_book.h"
#include "support/lock_holder.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'772'443'800;  // 2026-03-02 09:30:00 UTC

SessionObservation obs(std::string id, SessionState state = SessionState::Working, uint64_t tokens = 0,
                       std::optional<std::string> path = std::nullopt, std::string tool = "claude-code") {
  SessionObservation o;
  o.tool = std::move(tool);
  o.external_id = std::move(id);
  o.state = state;
  o.working = state == SessionState::Working;
  o.tokens = tokens;
  o.project_path = std::move(path);
  return o;
}

AiSessionOut record(std::string id) {
  AiSessionOut r;
  r.tool = "claude-code";
  r.start = "2026-03-02T09:30:00+00:00";
  r.end = r.start;
  r.source = "probe";
  r.external_id = std::move(id);
  return r;
}

std::string log_text(const TempHome& home) { return testing::read_file(home.data_dir() / "agent.log"); }

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SessionBook, CreditOfEachPass) {
  struct Step {
    int64_t at_secs;
    SessionState state;
    uint64_t working, waiting, stalled;
  };
  // First pass 30; 45 s later 45; a 10-minute gap 120; a clock set back 0.
  const Step steps[] = {
      {kT0, SessionState::Working, 30, 0, 0},
      {kT0 + 45, SessionState::WaitingUser, 30, 45, 45},
      {kT0 + 45 + 100, SessionState::Running, 30, 145, 45},
      {kT0 + 45 + 100 + 600, SessionState::Working, 150, 145, 45},
      {kT0 + 45 + 100 + 600 - 50, SessionState::Working, 150, 145, 45},
  };
  SessionBook book;
  for (const auto& step : steps) {
    book.update_open_sessions({obs("abc", step.state)}, step.at_secs * kSec);
    ASSERT_EQ(book.open_sessions().size(), 1u);
    const AiSession& s = book.open_sessions().begin()->second;
    EXPECT_EQ(s.working_sec, step.working) << step.at_secs;
    EXPECT_EQ(s.waiting_sec, step.waiting) << step.at_secs;
    EXPECT_EQ(s.stalled_sec, step.stalled) << step.at_secs;
    EXPECT_EQ(s.last_seen_ns, step.at_secs * kSec);
  }
  // The last pass time is what the next pass counts from; clearing it makes
  // the next pass a first pass again.
  book.clear_last_pass();
  book.update_open_sessions({obs("abc", SessionState::Working)}, (kT0 + 800) * kSec);
  EXPECT_EQ(book.open_sessions().begin()->second.working_sec, 180u);
}

TEST(SessionBook, MergesObservationsOfOneSession) {
  SessionBook book;
  auto first = obs("abc", SessionState::Running, 100);
  first.source = "probe";
  auto second = obs("abc", SessionState::Working, 50, "/home/u/app");
  second.model = "opus";
  second.cost_usd = 0.5;
  second.source = "extension";
  book.update_open_sessions({first, second, obs("other", SessionState::Running)}, kT0 * kSec);

  ASSERT_EQ(book.open_sessions().size(), 2u);
  const AiSession& s = book.open_sessions().at({"claude-code", "abc"});
  EXPECT_EQ(s.external_id, "abc-r" + std::to_string(kT0));
  EXPECT_EQ(s.tokens, 150u);
  EXPECT_EQ(s.cost_usd, 0.5);
  EXPECT_EQ(s.working_sec, 30u);  // the lowest state wins
  EXPECT_EQ(s.waiting_sec, 0u);
  EXPECT_EQ(s.project_path, "/home/u/app");
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.source, "probe");
  EXPECT_EQ(s.start_ns, kT0 * kSec);

  // A later probe sighting never rewrites the source of a session opened by
  // another source, and a value once set stays.
  auto ext = obs("ext", SessionState::Working);
  ext.source = "extension";
  book.update_open_sessions({ext}, (kT0 + 30) * kSec);
  auto probe_seen = obs("ext", SessionState::Working);
  auto later = obs("abc", SessionState::Working, 5, "/elsewhere");
  book.update_open_sessions({probe_seen, later}, (kT0 + 60) * kSec);
  EXPECT_EQ(book.open_sessions().at({"claude-code", "ext"}).source, "extension");
  EXPECT_EQ(book.open_sessions().at({"claude-code", "abc"}).project_path, "/home/u/app");
  EXPECT_EQ(book.open_sessions().at({"claude-code", "abc"}).tokens, 155u);
}

TEST(SessionBook, ClosesAfter120SecondsAndReopensWithNewSuffix) {
  TempHome home;
  SessionBook book;
  const int64_t ten = kT0;  // "10:00:00"
  EXPECT_FALSE(book.update_open_sessions({obs("abc")}, ten * kSec));
  EXPECT_FALSE(book.update_open_sessions({}, (ten + 119) * kSec + 999'999'999));  // 10:01:59.999
  EXPECT_EQ(book.open_sessions().size(), 1u);
  EXPECT_TRUE(book.update_open_sessions({}, (ten + 120) * kSec));  // 10:02:00
  EXPECT_TRUE(book.open_sessions().empty());
  ASSERT_EQ(book.unsent_sessions().size(), 1u);
  const AiSessionOut& closed = book.unsent_sessions().front();
  EXPECT_EQ(closed.external_id, "abc-r" + std::to_string(ten));
  EXPECT_EQ(closed.start, rfc3339_from_ns(ten * kSec));
  EXPECT_EQ(closed.end, rfc3339_from_ns(ten * kSec));
  EXPECT_EQ(closed.working_sec, 30u);  // credited on its first pass: more than end minus start
  EXPECT_FALSE(closed.tokens.has_value());

  book.update_open_sessions({obs("abc")}, (ten + 300) * kSec);  // 10:05:00
  ASSERT_EQ(book.open_sessions().size(), 1u);
  EXPECT_EQ(book.open_sessions().begin()->second.external_id, "abc-r" + std::to_string(ten + 300));
  EXPECT_EQ(book.drain_open_sessions().size(), 1u);
  EXPECT_TRUE(book.open_sessions().empty());
}

TEST(SessionBook, CheckpointKeepsCurrentCopiesOfThePrimaryProject) {
  SessionBook book;
  const std::string app = "/home/u/app";
  book.update_open_sessions({obs("a", SessionState::Working, 0, app), obs("b", SessionState::Working, 0, app),
                             obs("idle", SessionState::Running, 0, app),
                             obs("elsewhere", SessionState::Working, 0, "/home/u/other"),
                             obs("cur", SessionState::Working, 0, app, "cursor")},
                            kT0 * kSec);
  const auto primary = obs("a", SessionState::Working, 0, app);
  EXPECT_TRUE(book.checkpoint_primary_sessions(primary));
  ASSERT_EQ(book.unsent_sessions().size(), 2u);  // a and b; not the idle one, the other project or tool

  // The next tick replaces the copies in place.
  book.update_open_sessions({obs("a", SessionState::Working, 0, app), obs("b", SessionState::Working, 0, app)},
                            (kT0 + 30) * kSec);
  book.unsent_sessions().push_front(record("older"));
  EXPECT_TRUE(book.checkpoint_primary_sessions(primary));
  ASSERT_EQ(book.unsent_sessions().size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(book.unsent_sessions()[i].working_sec, 60u);
    EXPECT_EQ(book.unsent_sessions()[i].end, rfc3339_from_ns((kT0 + 30) * kSec));
  }

  // After an accepted upload fresh copies are appended.
  book.unsent_sessions().clear();
  EXPECT_TRUE(book.checkpoint_primary_sessions(primary));
  EXPECT_EQ(book.unsent_sessions().size(), 2u);

  SessionBook empty;
  EXPECT_FALSE(empty.checkpoint_primary_sessions(primary));
}

TEST(SessionBook, CapDropsTheOldestWithOneLogLine) {
  TempHome home;
  SessionBook book;
  std::vector<AiSessionOut> many;
  for (int i = 0; i < 9999; ++i) many.push_back(record("r" + std::to_string(i)));
  book.push_unsent_sessions(many);
  book.push_unsent_sessions({});
  EXPECT_EQ(count_of(log_text(home), "buffer cap hit"), 0u);

  book.push_unsent_sessions({record("n1"), record("n2"), record("n3"), record("n4"), record("n5")});
  ASSERT_EQ(book.unsent_sessions().size(), 10000u);
  EXPECT_EQ(book.unsent_sessions().front().external_id, "r4");
  EXPECT_EQ(book.unsent_sessions().back().external_id, "n5");
  EXPECT_EQ(count_of(log_text(home), "buffer cap hit: dropped 4 oldest AI session(s)\n"), 1u);
}

TEST(SessionBook, SaveWritesOneLineOrRemovesTheFile) {
  TempHome home;
  const auto spill = home.data_dir() / "pending-upload.json";
  SessionBook book;
  book.push_unsent_sessions({record("a-r1")});
  book.save_unsent_sessions();
  EXPECT_EQ(testing::read_file(spill),
            R"({"segments":[],"ai_sessions":[{"tool":"claude-code","start":"2026-03-02T09:30:00+00:00",)"
            R"("end":"2026-03-02T09:30:00+00:00","workingSec":0,"waitingSec":0,"stalledSec":0,)"
            R"("source":"probe","externalId":"a-r1","program":"desktop"}]})");
  book.unsent_sessions().clear();
  book.save_unsent_sessions();
  EXPECT_FALSE(std::filesystem::exists(spill));
  book.save_unsent_sessions();  // a missing file is fine
  EXPECT_FALSE(std::filesystem::exists(spill));
}

TEST(SessionBook, ReplayTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    size_t sessions;
    const char* log;  // expected in agent.log; "" for no line
    bool rewritten;
  };
  const std::string three = "[" + std::string(R"({"tool":"t","start":"s","end":"e","workingSec":1,"waitingSec":0,)"
                                              R"("stalledSec":0,"source":"probe","externalId":"x1"},)") +
                            R"({"tool":"t","start":"s","end":"e","workingSec":2,"waitingSec":0,)"
                            R"("stalledSec":0,"source":"probe","externalId":"x2"},)"
                            R"({"tool":"t","start":"s","end":"e","workingSec":3,"waitingSec":0,)"
                            R"("stalledSec":0,"source":"probe","externalId":"x3"}])";
  const Case cases[] = {
      {"missing", std::nullopt, 0, "", false},
      {"three sessions", R"({"segments":[],"ai_sessions":)" + three + "}", 3,
       "replaying 3 unsent AI session(s) from the last run", true},
      {"array form", "[[]," + three + "]", 3, "replaying 3 unsent AI session(s) from the last run", true},
      {"segments only key", R"({"segments":[]})", 0, "spill file unreadable (missing field `ai_sessions`) — kept as ",
       false},
      {"not json", "{", 0, "spill file unreadable (", false},
      {"both empty", R"({"segments":[],"ai_sessions":[]})", 0, "", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto spill = home.data_dir() / "pending-upload.json";
    std::filesystem::create_directories(home.data_dir());
    if (c.file) home.write("Library/Application Support/vantrel/pending-upload.json", *c.file);
    SessionBook book;
    book.replay_unsent_sessions();
    EXPECT_EQ(book.unsent_sessions().size(), c.sessions) << c.name;
    const std::string log = log_text(home);
    if (*c.log)
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    else
      EXPECT_EQ(log, "") << c.name;
    EXPECT_EQ(std::filesystem::exists(spill), c.rewritten) << c.name;
    if (c.rewritten) {
      auto again = parse_spill(testing::read_file(spill));
      ASSERT_TRUE(again) << c.name;
      EXPECT_TRUE(again->segments.empty());
      EXPECT_EQ(again->ai_sessions.size(), c.sessions);
    }
  }
}

// The desktop program's unsent segments in the shared file survive every
// later save of this program, and the file stays while they are there.
TEST(SessionBook, ReplayKeepsTheDesktopSegments) {
  TempHome home;
  const auto spill = home.data_dir() / "pending-upload.json";
  const std::string segment =
      R"({"start":"2026-03-02T09:00:00+00:00","end":"2026-03-02T09:05:00+00:00","appName":"Terminal","idleSec":3})";
  home.write("Library/Application Support/vantrel/pending-upload.json",
             R"({"segments":[)" + segment + R"(],"ai_sessions":[]})");

  SessionBook book;
  book.replay_unsent_sessions();
  EXPECT_TRUE(book.unsent_sessions().empty());
  EXPECT_EQ(testing::read_file(spill), R"({"segments":[)" + segment + R"(],"ai_sessions":[]})");

  book.push_unsent_sessions({record("a-r1")});
  book.save_unsent_sessions();
  auto saved = parse_spill(testing::read_file(spill));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->segments.size(), 1u);
  EXPECT_EQ(saved->segments[0].app_name, "Terminal");
  EXPECT_EQ(saved->ai_sessions.size(), 1u);

  book.unsent_sessions().clear();
  book.save_unsent_sessions();
  saved = parse_spill(testing::read_file(spill));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->segments.size(), 1u);
  EXPECT_TRUE(saved->ai_sessions.empty());
}

// The file could not be read at start (the desktop program stopped while it
// held the lock): it stays as it is, and the next save once the lock is
// free takes its sessions first, each once.
TEST(SessionBook, FileUnreadAtStartIsTakenByTheNextSave) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{}, std::vector<AiSessionOut>{record("old-r1")}));
  SessionBook book;
  {
    testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
    book.replay_unsent_sessions();
    EXPECT_TRUE(book.unsent_sessions().empty());
    book.push_unsent_sessions({record("new-r1")});
    EXPECT_FALSE(book.save_unsent_sessions());
    EXPECT_TRUE(book.save_due());
  }
  EXPECT_TRUE(book.save_unsent_sessions());
  EXPECT_FALSE(book.save_due());
  EXPECT_TRUE(book.save_unsent_sessions());
  std::vector<std::string> in_memory, in_file;
  for (const auto& s : book.unsent_sessions()) in_memory.push_back(s.external_id);
  const auto file = parse_spill(testing::read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(file);
  for (const auto& s : file->ai_sessions) in_file.push_back(s.external_id);
  EXPECT_EQ(in_memory, (std::vector<std::string>{"new-r1", "old-r1"}));
  EXPECT_EQ(in_file, in_memory);
}

// The segments kept are the ones in the file at each save: once the desktop
// program has taken them out (replayed and uploaded), they don't come back.
TEST(SessionBook, SavesKeepTheSegmentsInTheFileAtThatMoment) {
  TempHome home;
  const auto spill = home.data_dir() / "pending-upload.json";
  auto desktop_writes = [&](const std::vector<Segment>& segments) {
    write_spill_file(spill_buffers(segments, std::vector<AiSessionOut>{}));
  };
  Segment early;
  early.start = "2026-03-02T09:00:00+00:00";
  early.end = "2026-03-02T09:05:00+00:00";
  early.app_name = "Early";
  desktop_writes({early});
  SessionBook book;
  book.replay_unsent_sessions();
  book.push_unsent_sessions({record("a-r1")});

  remove_spill_file();  // the desktop uploaded its segments
  book.save_unsent_sessions();
  auto saved = parse_spill(testing::read_file(spill));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->segments.empty()) << "replayed segments came back";
  EXPECT_EQ(saved->ai_sessions.size(), 1u);

  Segment later = early;
  later.app_name = "Later";
  desktop_writes({later});
  book.save_unsent_sessions();
  saved = parse_spill(testing::read_file(spill));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->segments.size(), 1u);
  EXPECT_EQ(saved->segments[0].app_name, "Later");

  // Removed only when both lists are empty.
  book.unsent_sessions().clear();
  book.save_unsent_sessions();
  EXPECT_TRUE(std::filesystem::exists(spill));
  desktop_writes({});
  book.save_unsent_sessions();
  EXPECT_FALSE(std::filesystem::exists(spill));
}

TEST(SessionBook, ReplayedBufferOverTheCapIsTrimmedByTheNextPush) {
  TempHome home;
  std::vector<AiSessionOut> many;
  for (int i = 0; i < 12000; ++i) many.push_back(record("r" + std::to_string(i)));
  write_spill_file(spill_buffers(std::vector<Segment>{}, many));

  SessionBook book;
  book.replay_unsent_sessions();
  EXPECT_EQ(book.unsent_sessions().size(), 12000u);
  book.push_unsent_sessions({record("new")});
  EXPECT_EQ(book.unsent_sessions().size(), 10000u);
  EXPECT_EQ(book.unsent_sessions().front().external_id, "r2001");
  EXPECT_EQ(count_of(log_text(home), "buffer cap hit: dropped 2001 oldest AI session(s)"), 1u);
}

}  // namespace
}  // namespace vantrel
