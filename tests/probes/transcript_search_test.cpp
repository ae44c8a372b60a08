// The depth-limited search for recent transcripts on real folder trees.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "probes/transcript_search.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::set_mtime_ns;
using testing::TempDir;

namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1'700'000'000 * kSec;

// A file of `content` modified `age_ns` before kNow.
fs::path put(const fs::path& path, int64_t age_ns = 0, const std::string& content = "{}\n") {
  testing::write_file(path, content);
  set_mtime_ns(path, kNow - age_ns);
  return path;
}

std::vector<TranscriptFile> walk(const fs::path& root, uint32_t max_depth,
                                 std::optional<std::string> exact = std::nullopt, bool skip_hidden = false,
                                 int64_t now = kNow) {
  std::vector<TranscriptFile> out;
  walk_transcripts(root, 0, max_depth, now, exact, skip_hidden, out);
  return out;
}

std::vector<std::string> names(const std::vector<TranscriptFile>& hits, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WalkTranscripts, AgeWindowAtItsBoundaries) {
  struct Case {
    const char* name;
    int64_t age_ns;
    bool found;
  } cases[] = {
      {"now", 0, true},
      {"exactly 600 s", 600 * kSec, true},
      {"600 s and 1 ns", 600 * kSec + 1, false},
      {"601 s", 601 * kSec, false},
      {"a second in the future", -kSec, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.path() / "a.jsonl", c.age_ns);
    EXPECT_EQ(walk(dir.path(), 0).size(), c.found ? 1u : 0u) << c.name;
  }
}

TEST(WalkTranscripts, OnlyTheJsonlExtensionCounts) {
  TempDir dir;
  for (const char* n : {"a.jsonl", "b.x.jsonl", "a.JSONL", "a.json", ".jsonl", "a.", "jsonl", "a.jsonl.bak"})
    put(dir.path() / n);
  EXPECT_EQ(names(walk(dir.path(), 0), dir.path()), (std::vector<std::string>{"a.jsonl", "b.x.jsonl"}));
}

TEST(WalkTranscripts, HitCarriesPathSizeAndId) {
  TempDir dir;
  const auto p = put(dir.path() / "s" / "t.jsonl", 0, "{\"a\":1}\n");
  const auto hits = walk(dir.path(), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, p);
  EXPECT_EQ(hits[0].size, 8u);
  EXPECT_EQ(hits[0].id, transcript_id(p));
}

TEST(WalkTranscripts, MaximumDepthBoundsTheDescent) {
  TempDir dir;
  put(dir.path() / "top.jsonl");
  put(dir.path() / "a" / "one.jsonl");
  put(dir.path() / "a" / "b" / "two.jsonl");
  EXPECT_EQ(names(walk(dir.path(), 0), dir.path()), (std::vector<std::string>{"top.jsonl"}));
  EXPECT_EQ(names(walk(dir.path(), 1), dir.path()), (std::vector<std::string>{"a/one.jsonl", "top.jsonl"}));
  EXPECT_EQ(walk(dir.path(), 2).size(), 3u);
  // Starting deeper than the limit finds nothing at all.
  std::vector<TranscriptFile> out;
  walk_transcripts(dir.path(), 3, 2, kNow, std::nullopt, false, out);
  EXPECT_TRUE(out.empty());
}

TEST(WalkTranscripts, SkippedAndHiddenFolders) {
  TempDir dir;
  for (const char* f : {".git", "Cache", "target", "GPUCache", "Code Cache", "node_modules"})
    put(dir.path() / f / "x.jsonl");
  put(dir.path() / ".cache" / "c.jsonl");
  put(dir.path() / ".aider" / "d.jsonl");
  put(dir.path() / "cache" / "e.jsonl");  // names compare case-sensitively
  EXPECT_EQ(names(walk(dir.path(), 1), dir.path()),
            (std::vector<std::string>{".aider/d.jsonl", ".cache/c.jsonl", "cache/e.jsonl"}));
  EXPECT_EQ(names(walk(dir.path(), 1, std::nullopt, true), dir.path()),
            (std::vector<std::string>{".aider/d.jsonl", "cache/e.jsonl"}));
}

TEST(WalkTranscripts, ExactNameMatchesByteForByte) {
  TempDir dir;
  put(dir.path() / "p" / ".aider.chat.history.md");
  put(dir.path() / "q" / ".Aider.chat.history.md");
  put(dir.path() / "r" / "x.jsonl");
  const auto hits = walk(dir.path(), 1, std::string(".aider.chat.history.md"), true);
  EXPECT_EQ(names(hits, dir.path()), (std::vector<std::string>{"p/.aider.chat.history.md"}));
}

TEST(WalkTranscripts, SymbolicLinks) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  put(outside / "inner.jsonl");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "linked");
  // A link to an old transcript counts with the link's own time and size.
  const auto old_file = put(dir.path() / "old.jsonl", 3600 * kSec, std::string(100, 'x'));
  fs::create_symlink(old_file, root / "link.jsonl");
  set_mtime_ns(root / "link.jsonl", kNow, true);
  // A link to a recent transcript that is itself old does not count.
  const auto fresh = put(dir.path() / "fresh.jsonl");
  fs::create_symlink(fresh, root / "stale-link.jsonl");
  set_mtime_ns(root / "stale-link.jsonl", kNow - 3600 * kSec, true);
  // A dangling link is no folder and no hit.
  fs::create_symlink(dir.path() / "nowhere", root / "dangling");

  const auto hits = walk(root, 1);
  EXPECT_EQ(names(hits, root), (std::vector<std::string>{"link.jsonl", "linked/inner.jsonl"}));
  for (const auto& h : hits)
    if (h.path.filename() == "link.jsonl") {
      EXPECT_EQ(h.size, old_file.native().size());
    }
}

TEST(WalkTranscripts, LinkLoopIsBoundedByDepth) {
  TempDir dir;
  put(dir.path() / "t.jsonl");
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  EXPECT_EQ(walk(dir.path(), 3).size(), 4u);  // t, loop/t, loop/loop/t, loop/loop/loop/t
}

TEST(WalkTranscripts, MissingFolderAndFileAsRootGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(walk(dir.path() / "absent", 5).empty());
  const auto file = put(dir.path() / "f.jsonl");
  EXPECT_TRUE(walk(file, 5).empty());
}

TEST(TranscriptId, FnvOfThePathText) {
  EXPECT_EQ(transcript_id(""), "cbf29ce484222325");
  EXPECT_EQ(transcript_id("abc"), "e71fa2190541574b");
  EXPECT_EQ(transcript_id("/home/u/.codex/a.jsonl"), transcript_id("\\home\\u\\.codex\\a.jsonl"));
  EXPECT_NE(transcript_id("/home/u/a.jsonl"), transcript_id("/home/u/b.jsonl"));
  const auto id = transcript_id("/tmp/\xff\xfe.jsonl");  // invalid UTF-8 is hashed as U+FFFD
  EXPECT_EQ(id, transcript_id("/tmp/\xef\xbf\xbd\xef\xbf\xbd.jsonl"));
  EXPECT_EQ(id.size(), 16u);
}

TEST(FindTranscriptDirs, EachFolderOnceInOrderOfFirstHit) {
  TempDir dir;
  const int64_t now_ns = 1'800'000'000 * kSec;
  for (const char* n : {"a.jsonl", "b.jsonl", "c.jsonl"}) {
    put(dir.path() / "2026" / "03" / n);
    set_mtime_ns(dir.path() / "2026" / "03" / n, now_ns);
  }
  put(dir.path() / "2026" / "04" / "old.jsonl");
  set_mtime_ns(dir.path() / "2026" / "04" / "old.jsonl", now_ns - 601 * kSec);
  ManualClock clock(now_ns);
  EXPECT_EQ(find_transcript_dirs(dir.path(), 5, clock), (std::vector<fs::path>{dir.path() / "2026" / "03"}));
  EXPECT_TRUE(find_transcript_dirs(dir.path(), 1, clock).empty());
}

TEST(DedupeByKey, KeepsFirstOfEachId) {
  std::vector<TranscriptFile> in = {{"1", 1, "A"}, {"2", 2, "B"}, {"3", 3, "A"}, {"4", 4, "C"}};
  const auto out = dedupe_by_key(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].path, "1");
  EXPECT_EQ(out[1].path, "2");
  EXPECT_EQ(out[2].path, "4");
}

}  // namespace vantrel
