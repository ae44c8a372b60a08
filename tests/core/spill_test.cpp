// pending-upload.json: rendering, writing under the spill mutex, and replay.
#include "core/spill.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/lock_holder.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
using testing::read_file;
using testing::TempHome;

namespace {

Segment segment(std::string start, std::string app = "Code") {
  Segment s;
  s.start = std::move(start);
  s.end = "2026-03-07T18:00:05+00:00";
  s.app_name = std::move(app);
  s.idle_sec = 1;
  return s;
}

AiSessionOut session(std::string id) {
  AiSessionOut a;
  a.tool = "codex";
  a.start = "2026-03-07T18:00:00+00:00";
  a.end = "2026-03-07T18:10:00+00:00";
  a.working_sec = 60;
  a.source = "probe";
  a.external_id = std::move(id);
  a.tokens = 0;
  a.cost_usd = 0.25;
  return a;
}

std::filesystem::path spill_path(const TempHome& home) { return home.data_dir() / "pending-upload.json"; }

std::string log_of(const TempHome& home) { return read_file(home.data_dir() / "agent.log"); }

// The one claim file in the data folder that is not among `others`.
std::filesystem::path own_claims_file(const TempHome& home, const std::set<std::filesystem::path>& others) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    if (e.path().filename().string().rfind("pending-upload.claims-", 0) == 0 && others.count(e.path()) == 0)
      found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::filesystem::path() : found[0];
}

std::vector<std::string> ids_in_file(const TempHome& home) {
  std::vector<std::string> out;
  auto spill = parse_spill(read_file(spill_path(home)));
  EXPECT_TRUE(spill) << read_file(spill_path(home));
  if (spill)
    for (const auto& s : spill->ai_sessions) out.push_back(s.external_id);
  return out;
}

std::vector<std::filesystem::path> kept_aside(const TempHome& home) {
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    if (e.path().filename().string().rfind("pending-upload.bad-", 0) == 0) kept.push_back(e.path());
  return kept;
}

// Every descriptor of this process taken but `left` (on /dev/null, under a
// lowered soft limit so that few are needed), and given back at the end.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int left) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    size_t open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, open_now + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < left && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

}  // namespace

TEST(SpillRender, CompactBothKeysOrNothingToKeep) {
  auto none = spill_buffers(std::vector<Segment>{}, std::vector<AiSessionOut>{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto one = spill_buffers(std::vector<Segment>{}, std::vector<AiSessionOut>{session("x")});
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one,
            R"({"segments":[],"ai_sessions":[{"tool":"codex","start":"2026-03-07T18:00:00+00:00",)"
            R"("end":"2026-03-07T18:10:00+00:00","workingSec":60,"waitingSec":0,"stalledSec":0,"source":"probe",)"
            R"("externalId":"x","tokens":0,"costUsd":0.25}]})");
}

TEST(SpillFile, WrittenPrivatelyAndRemovedWhenEmpty) {
  TempHome home;
  save_spill(own_spill(SegmentBuffer{segment("a")}, AiSessionBuffer{}));
  ASSERT_TRUE(std::filesystem::exists(spill_path(home)));
  struct stat st {};
  ::stat(spill_path(home).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_spill_file(fail("render failed"));  // an error touches nothing
  EXPECT_TRUE(std::filesystem::exists(spill_path(home)));

  save_spill(own_spill(SegmentBuffer{}, AiSessionBuffer{}));
  EXPECT_FALSE(std::filesystem::exists(spill_path(home)));
  remove_spill_file();  // a missing file is harmless
}

TEST(SpillFile, TrySaveNeverWaits) {
  TempHome home;
  const auto render = own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{});
  {
    std::lock_guard<OwnedMutex> held(spill_file_mutex());
    EXPECT_FALSE(try_save_spill(render));  // held by this very thread
    bool other = true;
    std::thread([&] { other = try_save_spill(render); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(std::filesystem::exists(spill_path(home)));
  EXPECT_TRUE(try_save_spill(render));
  EXPECT_TRUE(std::filesystem::exists(spill_path(home)));
}

TEST(SpillReplay, WrittenAtExitIsReadBackWholeAtTheNextStart) {
  TempHome home;
  Segment full = segment("2026-03-07T18:00:00.5+00:00", "Firefox");
  full.window_title = "Tab \u2014 title";
  full.url_host = "example.com";
  full.url_path = "/x";
  full.active_sec = 3;
  full.project_hint = "p";
  full.ocr_text = "text\nmore";
  full.screenshot_key = "shots/1.jpg";
  AiSessionOut rich = session("y");
  rich.project_path = "/home/u/p";
  rich.model = "gpt";
  rich.title = "t";
  rich.cost_usd.reset();
  const std::vector<Segment> segs{full, segment("b")};
  const std::vector<AiSessionOut> sessions{session("x"), rich};
  save_spill(own_spill(segs, sessions));

  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  replay_spill(seg_buf, ai_buf);
  // The file stays until its records are written again or accepted.
  EXPECT_EQ(parse_spill(read_file(spill_path(home))), (Spill{segs, sessions}));
  {
    auto s = seg_buf.lock();
    EXPECT_EQ(std::vector<Segment>(s->begin(), s->end()), segs);
    auto a = ai_buf.lock();
    EXPECT_EQ(std::vector<AiSessionOut>(a->begin(), a->end()), sessions);
  }
  EXPECT_NE(log_of(home).find(" replaying spill: 2 segments / 2 sessions from a previous run\n"), std::string::npos)
      << log_of(home);

  push_segment(seg_buf, segment("new"));  // new records go behind the replayed ones
  EXPECT_EQ(seg_buf.lock()->back().start, "new");
  EXPECT_EQ(seg_buf.lock()->front(), full);
}

TEST(SpillReplay, ReaderReturnsBothListsForCallersThatKeepOnlyOne) {
  TempHome home;
  save_spill(own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{session("x")}));
  const auto spill = load_spill_file();
  ASSERT_TRUE(spill) << spill.error();
  EXPECT_EQ(spill->segments.size(), 1u);
  EXPECT_EQ(spill->ai_sessions.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(spill_path(home)));
  EXPECT_EQ(log_of(home), "");  // the caller decides what to log
}

// Files that give no records: an unusable one is kept aside with a log
// line, one of two empty lists is removed without a word.
TEST(SpillReplay, FilesThatGiveNoRecords) {
  const std::string seg = R"({"start":"s","end":"e","appName":"A","idleSec":0})";
  const std::string unreadable = "spill file unreadable (";
  struct Case {
    std::string content;
    std::string log;  // empty: no log line, and the file is removed
  } cases[] = {
      {R"({"segments":[]})", unreadable + "missing field `ai_sessions`) — kept as "},
      {R"({"ai_sessions":[]})", unreadable + "missing field `segments`) — kept as "},
      {R"({"segments":[],"ai_sessions":[],"segments":[]})", unreadable + "duplicate field `segments`) — kept as "},
      {R"({"segments":{},"ai_sessions":[]})", unreadable + "invalid type: map, expected a sequence) — kept as "},
      {R"([[]])", unreadable + "invalid length 1, expected struct Spill with 2 elements) — kept as "},
      {R"({"segments":[{"start":"s","end":"e","appName":"A"}],"ai_sessions":[]})",
       unreadable + "missing field `idleSec`) — kept as "},
      {R"({"segments":[)" + seg + R"(],"ai_sessions":[]} trailing)", unreadable},
      {R"({"segments":[)" + seg + R"(],"ai_sessions":[]})" + std::string("\0garbage", 8), unreadable},
      {"\xEF\xBB\xBF" R"({"segments":[)" + seg + R"(],"ai_sessions":[]})", unreadable},
      {R"("text")", unreadable + "invalid type: string \"text\", expected struct Spill) — kept as "},
      {std::string("{\"segments\":[],\"ai_sessions\":[],\"x\":\"\xff\"}"),
       unreadable + "stream did not contain valid UTF-8) — kept as "},
      {R"({"segments":[],"ai_sessions":[]})", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write("Library/Application Support/vantrel/pending-upload.json", c.content);
    SharedSegments seg_buf;
    SharedAiSessions ai_buf;
    replay_spill(seg_buf, ai_buf);
    EXPECT_FALSE(std::filesystem::exists(spill_path(home))) << c.content;
    EXPECT_TRUE(seg_buf.lock()->empty()) << c.content;
    EXPECT_TRUE(ai_buf.lock()->empty()) << c.content;
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      if (e.path().filename().string().rfind("pending-upload.bad-", 0) == 0) kept.push_back(e.path());
    const std::string log = log_of(home);
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.content;
      EXPECT_TRUE(kept.empty()) << c.content;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.content << " -> " << log;
      EXPECT_EQ(log.find("replaying"), std::string::npos);
      ASSERT_EQ(kept.size(), 1u) << c.content;
      EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                   std::regex(R"(pending-upload\.bad-\d{8}T\d{6}\.json)")));
      EXPECT_EQ(read_file(kept[0]), c.content);  // the old bytes survive
      EXPECT_NE(log.find(" — kept as " + kept[0].string()), std::string::npos) << log;
    }
  }
}

// Unusable files kept aside one after the other, within one second or
// not, never take each other's name; only the newest few are kept.
TEST(SpillReplay, FilesKeptAsideKeepTheirOwnNamesAndOnlyTheNewest) {
  TempHome home;
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  for (int i = 1; i <= 7; ++i) {
    home.write("Library/Application Support/vantrel/pending-upload.json", "damaged " + std::to_string(i));
    replay_spill(seg_buf, ai_buf);
  }
  std::set<std::string> contents;
  for (const auto& path : kept_aside(home)) contents.insert(read_file(path));
  EXPECT_EQ(contents, (std::set<std::string>{"damaged 3", "damaged 4", "damaged 5", "damaged 6", "damaged 7"}));
}

// Both programs replace the file under one lock file beside it: while the
// other program holds it, this one waits, and the failure hook gives up.
TEST(SpillFile, LockIsSharedWithTheOtherProgram) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  const auto lock_path = home.data_dir() / kSpillLockFileName;
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // another open file: as another process
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto render = own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{});
  EXPECT_FALSE(try_save_spill(render));
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    save_spill(render);
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(saved.load());
  EXPECT_FALSE(std::filesystem::exists(spill_path(home)));
  ::close(other);  // releases the lock
  writer.join();
  EXPECT_TRUE(std::filesystem::exists(spill_path(home)));
}

// The two programs share the file: a save keeps what the other program put
// there, and drops only what this process owned and no longer holds.
TEST(SpillFile, SavesKeepTheOtherProgramsRecords) {
  TempHome home;
  const auto other_writes = [](const std::vector<Segment>& segments, const std::vector<AiSessionOut>& sessions) {
    write_spill_file(spill_buffers(segments, sessions));  // no ownership: as the other process
  };
  const auto file = [&] {
    auto spill = parse_spill(read_file(spill_path(home)));
    EXPECT_TRUE(spill) << read_file(spill_path(home));
    return spill ? *spill : Spill{};
  };
  const auto ids = [](const Spill& spill) {
    std::vector<std::string> out;
    for (const auto& s : spill.ai_sessions) out.push_back(s.external_id);
    return out;
  };
  using Ids = std::vector<std::string>;

  // The headless program spilled h; the desktop saves its own records.
  other_writes({}, {session("h-r1")});
  save_spill(own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{session("d1-r1"), session("d2-r1")}));
  EXPECT_EQ(ids(file()), (Ids{"h-r1", "d1-r1", "d2-r1"}));
  EXPECT_EQ(file().segments.size(), 1u);
  // d1 accepted: it leaves, h stays; the compact form is kept.
  save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{session("d2-r1")}));
  EXPECT_EQ(ids(file()), (Ids{"h-r1", "d2-r1"}));
  EXPECT_TRUE(file().segments.empty()) << "the desktop's segments are its own";
  EXPECT_EQ(read_file(spill_path(home)).find('\n'), std::string::npos);

  // A newer state of the other program's record replaces it.
  AiSessionOut newer = session("h-r1");
  newer.working_sec = 90;
  save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{session("d2-r1"), newer}));
  ASSERT_EQ(ids(file()), (Ids{"d2-r1", "h-r1"}));
  EXPECT_EQ(file().ai_sessions[1].working_sec, 90u);
  // ...and is then this process's: accepted, it leaves with the rest.
  std::atomic<bool> running{true};
  other_writes(file().segments, [&] {
    auto sessions = file().ai_sessions;
    sessions.push_back(session("h2-r1"));  // the other program's next record
    return sessions;
  }());
  drop_accepted_spill(running);
  EXPECT_EQ(ids(file()), (Ids{"h2-r1"}));

  // After exit began the uploader leaves the file to the exit handler.
  save_spill(own_spill(std::vector<Segment>{segment("b")}, std::vector<AiSessionOut>{session("d3-r1")}));
  running = false;
  drop_accepted_spill(running);
  EXPECT_EQ(ids(file()), (Ids{"h2-r1", "d3-r1"}));

  // The headless program's save keeps the file's segments and the desktop's
  // sessions; a replayed record is owned by the process that replayed it.
  other_writes({segment("c")}, {session("d4-r1")});
  const auto replayed = load_spill_file();
  ASSERT_TRUE(replayed) << replayed.error();
  ASSERT_EQ(ids(*replayed), (Ids{"d4-r1"}));
  other_writes({segment("c")}, {session("d4-r1"), session("d5-r1")});
  save_ai_sessions_keeping_file_segments(std::vector<AiSessionOut>{session("h3-r1")});
  EXPECT_EQ(ids(file()), (Ids{"d5-r1", "h3-r1"}));
  ASSERT_EQ(file().segments.size(), 1u);
  EXPECT_EQ(file().segments[0].start, "c");
  // Nothing of its own and nothing else: the file goes.
  other_writes({}, {});
  save_ai_sessions_keeping_file_segments(std::vector<AiSessionOut>{});
  EXPECT_FALSE(std::filesystem::exists(spill_path(home)));
}

// Two copies of one session meet in the file (a build before this one took
// a record this process owns and saved its own state of it): whichever
// copy is the later state stays, whether the file's or this process's.
TEST(SpillFile, TwoCopiesOfOneSessionKeepTheLaterState) {
  const auto state = [](const char* end, uint64_t working, uint64_t tokens = 0) {
    AiSessionOut s = session("s-r1");
    s.end = end;
    s.working_sec = working;
    s.tokens = tokens;
    return s;
  };
  const AiSessionOut early = state("2026-03-07T18:10:00+00:00", 60);
  const AiSessionOut late = state("2026-03-07T18:15:00.5+00:00", 300);
  const AiSessionOut more = state("2026-03-07T18:10:00+00:00", 60, 900);
  struct Case {
    AiSessionOut in_file, saved, kept;
  } cases[] = {
      {late, early, late}, {early, late, late}, {more, early, more}, {early, more, more},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    write_spill_file(spill_buffers(std::vector<Segment>{}, {c.in_file}));  // the other process's copy
    ASSERT_TRUE(save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{c.saved})));
    auto file = parse_spill(read_file(spill_path(home)));
    ASSERT_TRUE(file) << read_file(spill_path(home));
    ASSERT_EQ(file->ai_sessions.size(), 1u);
    EXPECT_EQ(dump_json(ai_session_to_json(file->ai_sessions[0])), dump_json(ai_session_to_json(c.kept)));
  }
}

// A program starting beside a running one replays only what no running
// process owns, so the service gets each record from one program.
TEST(SpillFile, ReplayLeavesWhatARunningProgramOwns) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{}, {session("a-r1"), session("b-r1"), session("c-r1")}));
  // A running program's claims (its lock held: another open file, as
  // another process would hold it), and those of one that has ended.
  const auto live = home.data_dir() / "pending-upload.claims-999999";
  const auto ended = home.data_dir() / "pending-upload.claims-999998";
  testing::write_file(live, R"([["codex","a-r1"]])");
  testing::write_file(ended, R"([["codex","b-r1"]])");
  const int holder = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const auto replayed = load_spill_file();
  ASSERT_TRUE(replayed) << replayed.error();
  ASSERT_EQ(replayed->ai_sessions.size(), 2u);
  EXPECT_EQ(replayed->ai_sessions[0].external_id, "b-r1");
  EXPECT_EQ(replayed->ai_sessions[1].external_id, "c-r1");
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(live));
  const auto own = own_claims_file(home, {live});
  EXPECT_EQ(read_file(own), R"([["codex","b-r1",""],["codex","c-r1",""]])");

  // Both replayed records accepted: only the running program's stays.
  std::atomic<bool> running{true};
  drop_accepted_spill(running);
  auto left = parse_spill(read_file(spill_path(home)));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->ai_sessions.size(), 1u);
  EXPECT_EQ(left->ai_sessions[0].external_id, "a-r1");
  EXPECT_EQ(read_file(own), "[]");

  // Once that program has ended, its record is anyone's to replay.
  ::close(holder);
  const auto later = load_spill_file();
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->ai_sessions.size(), 1u);
  EXPECT_EQ(later->ai_sessions[0].external_id, "a-r1");
  EXPECT_FALSE(std::filesystem::exists(live));
}

// Out of descriptors, a save can neither lock nor read the file: it leaves
// the file as it is (never kept aside, never written unlocked), keeps its
// records in memory, and the next save writes both programs' records.
TEST(SpillFile, SaveOutOfDescriptorsLeavesTheFileForTheNextSave) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{}, {session("h-r1")}));  // the other program's
  save_spill(own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{session("d1-r1")}));
  const std::string before = read_file(spill_path(home));
  const auto own = own_spill(std::vector<Segment>{segment("b")}, std::vector<AiSessionOut>{session("d1-r1"), session("d2-r1")});
  // None left: the data folder can't be opened. One left: the lock file
  // can't. Two left: both locks are taken, the file can't be opened.
  for (int left : {0, 1, 2}) {
    SCOPED_TRACE(left);
    {
      DescriptorsUsedUp used(left);
      save_spill(own);
    }
    EXPECT_EQ(read_file(spill_path(home)), before);
    EXPECT_TRUE(kept_aside(home).empty());
  }
  EXPECT_NE(log_of(home).find("spill file not written (pending-upload.json: Too many open files) — the records stay "
                              "in memory"),
            std::string::npos)
      << log_of(home);
  save_spill(own);
  EXPECT_EQ(ids_in_file(home), (std::vector<std::string>{"h-r1", "d1-r1", "d2-r1"}));
}

// The other program stopped while it holds the lock (Ctrl-Z, a frozen
// cgroup): a save gives up after a bounded wait, and the records it kept in
// memory are saved once the holder has let go.
TEST(SpillFile, StoppedHolderOfTheLockDelaysASaveOnlyBriefly) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{}, {session("h-r1")}));
  const std::string before = read_file(spill_path(home));
  const auto own = own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{session("d1-r1")});
  testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
  auto saving = std::async(std::launch::async, [&] { save_spill(own); });
  const bool returned = saving.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the save still waits for the stopped holder";
  EXPECT_EQ(read_file(spill_path(home)), before);
  EXPECT_NE(log_of(home).find("spill file not written (pending-upload.lock held by another process for 3 s) — the "
                              "records stay in memory"),
            std::string::npos)
      << log_of(home);
  holder.kill();
  saving.wait();
  save_spill(own);
  EXPECT_EQ(ids_in_file(home), (std::vector<std::string>{"h-r1", "d1-r1"}));
}

// A start-up that could not read the file (the other program stopped
// holding its lock) leaves the file's segments outside the buffers: the
// desktop program's saves, which replace the file's segments with its own,
// wait until a later read has taken them; at exit they are kept beside its
// own. Nothing of the file is lost either way.
TEST(SpillFile, UnreadFileAtStartIsTakenBeforeTheSegmentsAreReplaced) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{segment("old")}, {session("h-r1")}));
  const std::string before = read_file(spill_path(home));
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  {
    testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
    EXPECT_FALSE(replay_spill(seg_buf, ai_buf));
  }
  EXPECT_TRUE(spill_file_unread());
  EXPECT_NE(log_of(home).find("spill file not read (pending-upload.lock held by another process for 3 s) — its "
                              "records stay in it until it can be read"),
            std::string::npos)
      << log_of(home);
  const auto own = own_spill(std::vector<Segment>{segment("new")}, std::vector<AiSessionOut>{session("d-r1")});
  EXPECT_FALSE(save_spill(own));
  EXPECT_EQ(read_file(spill_path(home)), before);

  // At exit the file's records stay, with this run's behind them.
  ASSERT_TRUE(save_spill(own, SpillMoment::exit));
  auto at_exit = parse_spill(read_file(spill_path(home)));
  ASSERT_TRUE(at_exit);
  ASSERT_EQ(at_exit->segments.size(), 2u);
  EXPECT_EQ(at_exit->segments[0].start, "old");
  EXPECT_EQ(ids_in_file(home), (std::vector<std::string>{"h-r1", "d-r1"}));
}

// Running on instead after a start-up that could not read the file: the
// next read takes the file, then saves go on.
TEST(SpillFile, UnreadFileAtStartIsTakenByTheNextRead) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{segment("old")}, {session("h-r1")}));
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  {
    testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
    EXPECT_FALSE(replay_spill(seg_buf, ai_buf));
  }
  const auto own = own_spill(std::vector<Segment>{segment("new")}, std::vector<AiSessionOut>{session("d-r1")});
  EXPECT_FALSE(save_spill(own));
  ASSERT_TRUE(replay_spill(seg_buf, ai_buf));
  EXPECT_FALSE(spill_file_unread());
  EXPECT_EQ(seg_buf.lock()->size(), 1u);
  EXPECT_EQ(ai_buf.lock()->size(), 1u);
  std::vector<Segment> segments{segment("old"), segment("new")};
  ASSERT_TRUE(save_spill(own_spill(segments, std::vector<AiSessionOut>{session("h-r1"), session("d-r1")})));
  EXPECT_EQ(parse_spill(read_file(spill_path(home)))->segments, segments);
}

// Read on a later cycle, the file's records are older than what this run
// buffered meanwhile: they go in front, so this run's newer state is last.
TEST(SpillFile, LateReadPutsTheFilesRecordsInFront) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{segment("old")}, {session("h-r1")}));
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  {
    testing::StoppedLockHolder holder(home.data_dir() / kSpillLockFileName);
    EXPECT_FALSE(replay_spill(seg_buf, ai_buf));
  }
  seg_buf.lock()->push_back(segment("new"));
  ai_buf.lock()->push_back(session("h-r1"));
  ASSERT_TRUE(replay_spill(seg_buf, ai_buf));
  {
    auto segments = seg_buf.lock();
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ(segments->front().start, "old");
    EXPECT_EQ(segments->back().start, "new");
  }
  EXPECT_EQ(ai_buf.lock()->size(), 2u);
}

// Another process whose pid is this one's (in another pid namespace): its
// live claims are still another process's, never taken for this one's.
TEST(SpillFile, ClaimsOfAProcessWithThisPidAreAnotherProcesssClaims) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  write_spill_file(spill_buffers(std::vector<Segment>{}, {session("a-r1"), session("b-r1")}));
  const auto same_pid = home.data_dir() / ("pending-upload.claims-" + std::to_string(::getpid()));
  testing::write_file(same_pid, R"([["codex","a-r1"]])");
  const int holder = ::open(same_pid.c_str(), O_RDWR | O_CLOEXEC);  // another open file: as another process
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  replay_spill(seg_buf, ai_buf);
  {
    auto replayed = ai_buf.lock();
    ASSERT_EQ(replayed->size(), 1u);
    EXPECT_EQ(replayed->front().external_id, "b-r1");
  }
  // This process's claims are published beside the other's.
  EXPECT_EQ(read_file(own_claims_file(home, {same_pid})), R"([["codex","b-r1",""]])");
  EXPECT_EQ(read_file(same_pid), R"([["codex","a-r1"]])");
  ::close(holder);
}

// A write that fails leaves the old file and says so.
TEST(SpillFile, FailedWriteIsLogged) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "pending-upload.json.tmp");
  save_spill(own_spill(std::vector<Segment>{segment("a")}, std::vector<AiSessionOut>{}));
  EXPECT_NE(log_of(home).find("spill file not written ("), std::string::npos) << log_of(home);
}

TEST(SpillReplay, AcceptedForms) {
  const std::string seg = R"({"start":"s","end":"e","appName":"A","idleSec":0})";
  const std::string ai = R"({"tool":"t","start":"s","end":"e","workingSec":1,"waitingSec":0,"stalledSec":0,)"
                         R"("source":"probe","externalId":"x"})";
  for (const std::string& text : {R"( {"extra":1,"ai_sessions":[)" + ai + R"(],"segments":[)" + seg + "]}\n",
                                  "[[" + seg + "],[" + ai + "]]"}) {
    auto spill = parse_spill(text);
    ASSERT_TRUE(spill) << text << " -> " << spill.error();
    EXPECT_EQ(spill->segments.size(), 1u);
    EXPECT_EQ(spill->ai_sessions.size(), 1u);
  }
}

TEST(SpillReplay, FifoInPlaceOfTheFileIsNotWaitedOn) {
  TempHome home;
  testing::make_fifo(spill_path(home));
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  EXPECT_TRUE(testing::returns_despite_fifos({spill_path(home)}, [&] { replay_spill(seg_buf, ai_buf); }));
  EXPECT_TRUE(seg_buf.lock()->empty());
}

TEST(SpillReplay, NoFileLogsNothing) {
  TempHome home;
  SharedSegments seg_buf;
  SharedAiSessions ai_buf;
  replay_spill(seg_buf, ai_buf);
  EXPECT_EQ(log_of(home), "");
}

}  // namespace vantrel
