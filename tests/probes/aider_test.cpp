// The Aider probe on fixture projects with Markdown chat histories under a
// temporary HOME; the environment and the clocks are injected.
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "probes/aider.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::ids;

namespace {

constexpr int64_t kSec = 1'000'000'000;
const char* kHistory = "\n# aider chat started at 2026-03-02 09:30:00\n\n#### fix the tests\n\n";

struct Fixture : testing::ProbeFixture {
  std::map<std::string, std::string> env;

  ProbeContext context() const {
    ProbeContext c = ProbeFixture::context();
    c.env = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
  // A project's history file below the home.
  fs::path history(const fs::path& project, const std::string& content = kHistory, int64_t age_ns = 0) const {
    return put(home.path() / project / ".aider.chat.history.md", content, age_ns);
  }
};

}  // namespace

TEST(AiderProbe, StateSequenceOverScans) {
  Fixture f;
  const auto p = f.history("src/app");
  AiderProbe probe(f.context());
  EXPECT_TRUE(probe.available());
  struct Step {
    const char* what;
    int change;  // +1 grow, -1 shrink, 0 unchanged
    SessionState state;
    bool working;
  } steps[] = {
      {"first sight", 0, SessionState::Working, false},
      {"unchanged", 0, SessionState::Running, false},
      {"grew", +1, SessionState::Working, true},
      {"grew again", +1, SessionState::Working, true},
      {"unchanged", 0, SessionState::Running, false},
      {"still unchanged", 0, SessionState::Running, false},
      {"truncated", -1, SessionState::Running, false},
      {"grew after truncation", +1, SessionState::Working, true},
  };
  for (const auto& s : steps) {
    if (s.change > 0) f.append(p, "> Applied edit to main.py\n");
    if (s.change < 0) {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << "#";
      f.touch(p);
    }
    if (s.change == 0) f.touch(p);  // a fresh time alone is no growth
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), 1u) << s.what;
    EXPECT_EQ(obs[0].tool, "aider");
    EXPECT_EQ(obs[0].external_id, transcript_id(p));
    EXPECT_EQ(obs[0].project_path, std::optional<std::string>((f.home.path() / "src/app").string()));
    EXPECT_EQ(obs[0].source, "probe");
    EXPECT_FALSE(obs[0].model || obs[0].title || obs[0].elapsed_sec);
    EXPECT_EQ(obs[0].state, s.state) << s.what;
    EXPECT_EQ(obs[0].working, s.working) << s.what;
    f.clock.advance_secs(30);
  }
}

TEST(AiderProbe, AgeAtItsLimitAndADropOutIsAFirstSightAgain) {
  Fixture f;
  const auto p = f.history("work/a", kHistory, 600 * kSec);
  const auto q = f.history("work/b", kHistory, 601 * kSec);
  AiderProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(p)}));

  // Past the window the known project yields nothing; written again it is new.
  f.clock.advance_secs(1);
  EXPECT_TRUE(probe.scan().empty());
  f.touch(p);
  auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
  (void)q;
}

TEST(AiderProbe, DepthHiddenFoldersAndSearchFolders) {
  Fixture f;
  const auto deep4 = f.history("code/a/b/c/d");
  f.history("code/a/b/c/d/e");
  f.history("src/app/.venv/lib");
  const auto in_aider = f.history("src/app/.aider");
  const auto top = f.history("repos");  // the search folder itself
  f.history("elsewhere/app");          // not a search folder
  f.history("src/node_modules/x");
  AiderProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(deep4), transcript_id(in_aider), transcript_id(top)}));
}

TEST(AiderProbe, SearchRepeatsEvery300SecondsAndFoldersAreFixedAtCreation) {
  Fixture f;
  const auto a = f.history("dev/a");
  AiderProbe probe(f.context());
  EXPECT_EQ(probe.scan().size(), 1u);
  const auto b = f.history("dev/b");
  const auto late = f.history("git/x");  // "git" did not exist when the probe was made
  f.clock.advance_secs(299);
  for (const auto& p : {a, b, late}) f.touch(p);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a)}));
  f.clock.advance_secs(1);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a), transcript_id(b)}));
}

TEST(AiderProbe, HistoryFileFromTheEnvironment) {
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& in_src, const fs::path& home)> value;
    size_t expected;
  } cases[] = {
      {"same path text as a found project", [](const fs::path& in_src, const fs::path&) { return in_src.string(); },
       1},
      {"the same file by another path text",
       [](const fs::path&, const fs::path& home) { return (home / "src/./app/.aider.chat.history.md").string(); }, 2},
      {"empty value", [](const fs::path&, const fs::path&) { return std::string(); }, 1},
      {"not UTF-8", [](const fs::path&, const fs::path& home) { return (home / "\xff.md").string(); }, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto in_src = f.history("src/app");
    f.env["AIDER_CHAT_HISTORY_FILE"] = c.value(in_src, f.home.path());
    f.touch(in_src);
    std::ofstream(f.home.path() / "\xff.md") << "x";
    AiderProbe probe(f.context());
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), c.expected) << c.what;
    EXPECT_EQ(obs[0].external_id, transcript_id(in_src)) << c.what;
    if (c.expected == 2) {
      EXPECT_EQ(obs[1].external_id, transcript_id(c.value(in_src, f.home.path()))) << c.what;
    }
  }
}

TEST(AiderProbe, HistoryFileOfAnyNameMakesItAvailable) {
  Fixture f;
  const fs::path file = f.home.path() / "notes" / "chat.md";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  f.touch(file, 601 * kSec);
  AiderProbe probe(f.context());
  EXPECT_FALSE(probe.available());  // no search folder, no variable

  f.env["AIDER_CHAT_HISTORY_FILE"] = file.string();
  EXPECT_TRUE(probe.scan().empty());  // read again on every scan; too old to count
  EXPECT_TRUE(probe.available());
  f.touch(file);
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].project_path, std::optional<std::string>(file.parent_path().string()));

  // Unset afterwards: the stored file stays.
  f.env.clear();
  f.clock.advance_secs(30);
  EXPECT_EQ(probe.scan().size(), 1u);
}

TEST(AiderProbe, IdIsStableAcrossProbesAndFollowsTheFolder) {
  Fixture f;
  const auto p = f.history("projects/app");
  const auto first = AiderProbe(f.context()).scan();
  const auto second = AiderProbe(f.context()).scan();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].external_id, second[0].external_id);
  fs::rename(f.home.path() / "projects/app", f.home.path() / "projects/moved");
  const auto moved = AiderProbe(f.context()).scan();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].external_id, first[0].external_id);
  (void)p;
}

}  // namespace vantrel
