// Tailing of JSON Lines transcripts on real files, and the folder cache on an
// injected monotonic clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "probes/jsonl_watch.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::append_file;
using testing::TempDir;
using testing::write_file;

namespace {

TranscriptFile hit(const fs::path& path) {
  struct stat st {};
  const uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return {path, size, transcript_id(path)};
}

// Reads "type" as the role, "cwd" and "model" as they are.
LineReading test_reader(const nlohmann::json& line) {
  LineReading r;
  if (const auto* t = json_member(line, "type"); t && t->is_string()) r.role = t->get<std::string>();
  if (const auto* c = json_member(line, "cwd"); c && c->is_string()) r.cwd = c->get<std::string>();
  if (const auto* m = json_member(line, "model"); m && m->is_string()) r.model = m->get<std::string>();
  return r;
}
bool test_assistant(const std::string& role) { return role == "assistant"; }

struct Tail {
  CursorMap cursors;
  std::vector<SessionObservation> pass(const std::vector<TranscriptFile>& hits) {
    return tail_transcripts(cursors, hits, "tool-x", test_reader, test_assistant);
  }
  std::vector<SessionObservation> pass(const fs::path& p) { return pass(std::vector<TranscriptFile>{hit(p)}); }
};

}  // namespace

TEST(TailTranscripts, StateOverGrowthAndQuiet) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  write_file(p, "{\"type\":\"user\",\"cwd\":\"/w/one\",\"model\":\"m1\"}\n");
  Tail tail;

  auto obs = tail.pass(p);  // first sight
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].tool, "tool-x");
  EXPECT_EQ(obs[0].external_id, transcript_id(p));
  EXPECT_EQ(obs[0].source, "probe");
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
  EXPECT_EQ(obs[0].project_path, std::optional<std::string>("/w/one"));
  EXPECT_EQ(obs[0].model, std::optional<std::string>("m1"));
  EXPECT_FALSE(obs[0].title.has_value());
  EXPECT_FALSE(obs[0].elapsed_sec.has_value());

  append_file(p, "{\"type\":\"assistant\",\"cwd\":\"/w/two\",\"model\":\"m2\"}\n");
  obs = tail.pass(p);  // grew
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_TRUE(obs[0].working);
  EXPECT_EQ(obs[0].project_path, std::optional<std::string>("/w/one"));  // the first folder stays
  EXPECT_EQ(obs[0].model, std::optional<std::string>("m2"));            // the last model wins

  for (int quiet = 1; quiet <= 2; ++quiet) {
    obs = tail.pass(p);
    ASSERT_EQ(obs.size(), 1u) << quiet;
    EXPECT_EQ(obs[0].state, SessionState::WaitingUser);
    EXPECT_FALSE(obs[0].working);
  }
  EXPECT_TRUE(tail.pass(p).empty());  // third quiet pass: no longer reported
  EXPECT_TRUE(tail.pass(p).empty());

  append_file(p, "{\"type\":\"user\"}\n");
  obs = tail.pass(p);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_TRUE(obs[0].working);
  obs = tail.pass(p);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Running);  // the user spoke last
}

TEST(TailTranscripts, ShrunkFileIsLearnedAnew) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  write_file(p, "{\"type\":\"assistant\",\"cwd\":\"/old\",\"model\":\"old\"}\n{\"type\":\"assistant\"}\n");
  Tail tail;
  tail.pass(p);
  tail.pass(p);
  write_file(p, "{\"cwd\":\"/new\"}\n");
  auto obs = tail.pass(p);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
  EXPECT_EQ(obs[0].project_path, std::optional<std::string>("/new"));
  EXPECT_FALSE(obs[0].model.has_value());
  obs = tail.pass(p);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Running);  // the old assistant role was forgotten
}

TEST(TailTranscripts, HalfWrittenLineWaitsForItsEnd) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  write_file(p, "");
  Tail tail;
  tail.pass(p);
  append_file(p, "{\"type\":\"assis");  // no line feed yet
  tail.pass(p);
  EXPECT_EQ(tail.cursors.begin()->second.offset, 0u);
  EXPECT_FALSE(tail.cursors.begin()->second.role.has_value());
  append_file(p, "tant\"}\r\n{\"type\"");
  tail.pass(p);
  EXPECT_EQ(tail.cursors.begin()->second.role, std::optional<std::string>("assistant"));
  EXPECT_EQ(tail.cursors.begin()->second.offset, 22u);  // up to and including the line feed
}

TEST(TailTranscripts, AtMostOneMebibytePerPass) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  write_file(p, "");
  Tail tail;
  tail.pass(p);
  append_file(p, std::string(kTailReadMaxBytes, 'x') + "\n{\"type\":\"assistant\"}\n");
  tail.pass(p);
  // A line longer than one read is taken whole and passed over.
  EXPECT_EQ(tail.cursors.begin()->second.offset, kTailReadMaxBytes);
  EXPECT_FALSE(tail.cursors.begin()->second.role.has_value());
  const auto obs = tail.pass(p);  // unchanged size, but the rest is still read
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::WaitingUser);
  EXPECT_EQ(tail.cursors.begin()->second.offset, kTailReadMaxBytes + 22);
}

TEST(TailTranscripts, FirstSightReadsOnlyTheLast64KiB) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  // 100,000 bytes; the first byte read is 34,464, where the line "late" starts.
  std::string content = "{\"cwd\":\"first\"}\n";
  const std::string early = "{\"cwd\":\"early\"}\n";
  const std::string late = "{\"cwd\":\"late\"}\n";
  content += std::string(34464 - content.size() - early.size() - 1, ' ') + "\n" + early;
  ASSERT_EQ(content.size(), 34464u);
  content += late;
  content += std::string(100000 - content.size() - 1, ' ') + "\n";
  ASSERT_EQ(content.size(), 100000u);
  write_file(p, content);
  Tail tail;
  const auto obs = tail.pass(p);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].project_path, std::optional<std::string>("late"));
  EXPECT_EQ(tail.cursors.begin()->second.offset, 100000u);
}

TEST(TailTranscripts, LinesFromOutsideThatAreNotUsableAreSkipped) {
  TempDir dir;
  const auto p = dir.path() / "s.jsonl";
  write_file(p, "");
  Tail tail;
  tail.pass(p);
  append_file(p,
         "{\"type\":\"assistant\"}\n"
         "not json\n"
         "\n"
         "[1,2,3]\n"
         "{\"type\":\"user\"\n"  // cut short
         "{\"type\":\"\xff\xfe\"}\n"
         "{\"type\":42}\n"
         "   \r\n");
  tail.pass(p);
  // Invalid UTF-8 became U+FFFD; later lines without a role left it alone.
  EXPECT_EQ(tail.cursors.begin()->second.role, std::optional<std::string>("\xef\xbf\xbd\xef\xbf\xbd"));

  // A reader that throws costs only the line it threw on.
  CursorMap cursors;
  const LineReader throwing = [](const nlohmann::json& line) {
    if (line.is_object() && line.contains("boom")) throw std::runtime_error("boom");
    return test_reader(line);
  };
  write_file(p, "{\"type\":\"a\"}\n{\"boom\":1}\n{\"type\":\"b\"}\n");
  const auto obs = tail_transcripts(cursors, {hit(p)}, "t", throwing, test_assistant);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(cursors.begin()->second.role, std::optional<std::string>("b"));
}

TEST(TailTranscripts, CursorsFollowTheHits) {
  TempDir dir;
  const auto a = dir.path() / "a.jsonl";
  const auto b = dir.path() / "b.jsonl";
  write_file(a, "{\"type\":\"assistant\"}\n");
  write_file(b, "{\"type\":\"user\"}\n");
  Tail tail;
  EXPECT_EQ(tail.pass({hit(a), hit(b)}).size(), 2u);
  tail.pass({hit(a), hit(b)});
  EXPECT_EQ(tail.pass({hit(b)}).size(), 1u);  // a left the window: its cursor goes
  EXPECT_EQ(tail.cursors.size(), 1u);
  EXPECT_EQ(tail.cursors.count(transcript_id(b)), 1u);
  const auto obs = tail.pass({hit(a)});  // a is back: a fresh cursor, Working again
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);

  // The same transcript found twice yields two observations.
  EXPECT_EQ(tail.pass({hit(a), hit(a)}).size(), 2u);
  EXPECT_TRUE(tail.pass(std::vector<TranscriptFile>{}).empty());
  EXPECT_TRUE(tail.cursors.empty());
}

TEST(TailTranscripts, UnreadableEntriesGiveNoLinesAndNeverBlock) {
  TempDir dir;
  Tail tail;
  // Gone between the walk and the read.
  const TranscriptFile gone{dir.path() / "gone.jsonl", 50, transcript_id(dir.path() / "gone.jsonl")};
  auto obs = tail.pass({gone});
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_EQ(tail.cursors.begin()->second.offset, 0u);
  // A link to a FIFO has a size of its own but is never opened for reading.
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path() / "pipe.jsonl");
  obs = tail.pass(dir.path() / "pipe.jsonl");
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_FALSE(obs[0].project_path.has_value());
}

TEST(FolderCache, RebuiltEvery300SecondsOnTheMonotonicClock) {
  ManualClock clock;
  FolderCache cache;
  int discoveries = 0;
  std::vector<fs::path> found = {"/a"};
  const auto discover = [&] {
    ++discoveries;
    return found;
  };
  EXPECT_EQ(cache.cached_folders(clock, discover), (std::vector<fs::path>{"/a"}));
  found = {"/a", "/b"};
  clock.advance_secs(299);
  EXPECT_EQ(cache.cached_folders(clock, discover), (std::vector<fs::path>{"/a"}));
  EXPECT_EQ(discoveries, 1);
  clock.advance_secs(1);
  EXPECT_EQ(cache.cached_folders(clock, discover), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(discoveries, 2);
  // A reading before the build time is not due.
  ManualClock earlier(0, 1);
  EXPECT_EQ(cache.cached_folders(earlier, discover).size(), 2u);
  EXPECT_EQ(discoveries, 2);
}

TEST(FolderCache, EmptyDiscoveryStaysUntilTheNextRebuild) {
  ManualClock clock;
  FolderCache cache;
  std::vector<fs::path> found;
  const auto discover = [&] { return found; };
  EXPECT_TRUE(cache.cached_folders(clock, discover).empty());
  found = {"/late"};
  clock.advance_secs(120);
  EXPECT_TRUE(cache.cached_folders(clock, discover).empty());
  clock.advance_secs(180);
  EXPECT_EQ(cache.cached_folders(clock, discover).size(), 1u);
}

}  // namespace vantrel
