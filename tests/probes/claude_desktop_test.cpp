// The Claude desktop probe on fixture agent-mode transcripts under a temporary HOME.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "probes/claude_desktop.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::ids;

namespace {

constexpr int64_t kSec = 1'000'000'000;

struct Fixture : testing::ProbeFixture {
  fs::path sessions(const char* variant) const {
    return home.path() / "Library/Application Support" / variant / "local-agent-mode-sessions";
  }
};

}  // namespace

TEST(ClaudeDesktopProbe, LineReader) {
  struct Case {
    const char* line;
    std::optional<std::string> role;
  } cases[] = {
      {R"({"type":"assistant","message":{"role":"assistant"}})", "assistant"},
      {R"({"type":"user","role":"ai"})", "user"},
      {R"({"role":"ai"})", "ai"},
      {R"({"type":""})", ""},
      {R"({"type":3,"role":"assistant"})", {}},
      {R"({"type":null,"role":"assistant"})", {}},
      {R"({"role":4})", {}},
      {R"("assistant")", {}},
  };
  for (const auto& c : cases) {
    const auto r = read_claude_desktop_line(nlohmann::json::parse(c.line));
    EXPECT_EQ(r.role, c.role) << c.line;
    EXPECT_FALSE(r.cwd || r.model) << c.line;
  }
  for (const char* yes : {"ai", "assistant"}) EXPECT_TRUE(is_claude_desktop_assistant_role(yes));
  for (const char* no : {"user", "AI", "assistant_message", ""}) EXPECT_FALSE(is_claude_desktop_assistant_role(no));
}

TEST(ClaudeDesktopProbe, OnlyThe3pVariantPresent) {
  Fixture f;
  ClaudeDesktopProbe probe(f.context());
  EXPECT_FALSE(probe.available());
  const auto p = f.put(f.sessions("Claude-3p") / "s1" / "t.jsonl", "{\"type\":\"user\"}\n");
  EXPECT_TRUE(probe.available());
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].tool, "claude-desktop");
  EXPECT_EQ(obs[0].external_id, transcript_id(p));
  EXPECT_EQ(obs[0].state, SessionState::Working);
}

TEST(ClaudeDesktopProbe, StateSequenceOverScans) {
  Fixture f;
  const auto p = f.put(f.sessions("Claude") / "org" / "session" / "transcript.jsonl", "{\"type\":\"user\"}\n");
  ClaudeDesktopProbe probe(f.context());
  struct Step {
    const char* what;
    std::string append;
    size_t count;
    SessionState state;
    bool working;
  } steps[] = {
      {"first sight", "", 1, SessionState::Working, false},
      {"quiet, user last", "", 1, SessionState::Running, false},
      {"quiet 2", "", 1, SessionState::Running, false},
      {"quiet 3", "", 0, SessionState::Running, false},
      {"ai answers", "{\"role\":\"ai\"}\n", 1, SessionState::Working, true},
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
      {"a numeric type sets no role", "{\"type\":1,\"role\":\"user\"}\n", 1, SessionState::Working, true},
      {"quiet, ai still last", "", 1, SessionState::WaitingUser, false},
  };
  for (const auto& s : steps) {
    if (!s.append.empty()) f.append(p, s.append);
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), s.count) << s.what;
    if (s.count == 0) continue;
    EXPECT_EQ(obs[0].state, s.state) << s.what;
    EXPECT_EQ(obs[0].working, s.working) << s.what;
    EXPECT_FALSE(obs[0].project_path || obs[0].model);
    f.clock.advance_secs(30);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "{}\n";
  f.touch(p);
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
}

TEST(ClaudeDesktopProbe, DepthAndAgeAtTheirLimits) {
  Fixture f;
  const auto three = f.put(f.sessions("Claude") / "a" / "b" / "c" / "three.jsonl", "{}\n");
  f.put(f.sessions("Claude") / "a" / "b" / "c" / "d" / "four.jsonl", "{}\n");
  const auto exactly = f.put(f.sessions("Claude-3p") / "x.jsonl", "{}\n", 600 * kSec);
  f.put(f.sessions("Claude-3p") / "y.jsonl", "{}\n", 601 * kSec);
  ClaudeDesktopProbe probe(f.context());
  // Walked afresh on every pass: a new transcript shows at once.
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(three), transcript_id(exactly)}));
  const auto fresh = f.put(f.sessions("Claude") / "new" / "z.jsonl", "{}\n");
  EXPECT_EQ(ids(probe.scan()),
            (std::set<std::string>{transcript_id(three), transcript_id(exactly), transcript_id(fresh)}));
}

}  // namespace vantrel
