// The Gemini CLI probe on a fixture tree of session logs under a temporary HOME.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "probes/gemini_cli.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::ids;

namespace {

constexpr int64_t kSec = 1'000'000'000;

struct Fixture : testing::ProbeFixture {
  Fixture() : ProbeFixture(fs::path(".gemini") / "tmp") {}
};

std::string entry(const std::string& type, const std::string& text) {
  return R"({"sessionId":"5f1c","messageId":0,"type":")" + type + R"(","message":")" + text +
         R"(","timestamp":"2026-03-02T09:30:00.000Z"})" "\n";
}

}  // namespace

TEST(GeminiCliProbe, LineReader) {
  struct Case {
    const char* line;
    std::optional<std::string> role;
  } cases[] = {
      {R"({"type":"user","message":"hi"})", "user"},
      {R"({"type":"gemini","cwd":"/w","model":"gemini-2.5-pro"})", "gemini"},
      {R"({"type":""})", ""},
      {R"({"type":1})", {}},
      {R"({"role":"model"})", {}},
      {R"(["type","model"])", {}},
  };
  for (const auto& c : cases) {
    const auto r = read_gemini_cli_line(nlohmann::json::parse(c.line));
    EXPECT_EQ(r.role, c.role) << c.line;
    EXPECT_FALSE(r.cwd || r.model) << c.line;
  }
  for (const char* yes : {"model", "assistant", "gemini"}) EXPECT_TRUE(is_gemini_cli_assistant_role(yes)) << yes;
  for (const char* no : {"user", "Model", "GEMINI", "", "info"}) EXPECT_FALSE(is_gemini_cli_assistant_role(no)) << no;
}

TEST(GeminiCliProbe, StateSequenceOverScans) {
  Fixture f;
  GeminiCliProbe probe(f.context());
  EXPECT_FALSE(probe.available());
  const auto p = f.put("9a0b1c/chats/session-2026-03-02.jsonl", entry("user", "fix the build"));
  EXPECT_TRUE(probe.available());

  struct Step {
    const char* what;
    std::string append;
    size_t count;
    SessionState state;
    bool working;
  } steps[] = {
      {"first sight", "", 1, SessionState::Working, false},
      {"quiet, user last", "", 1, SessionState::Running, false},
      {"model answers", entry("gemini", "done"), 1, SessionState::Working, true},
      {"numeric type keeps the role", "{\"type\":7}\n", 1, SessionState::Working, true},
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
      {"quiet 2", "", 1, SessionState::WaitingUser, false},
      {"quiet 3", "", 0, SessionState::Running, false},
      {"empty type", "{\"type\":\"\"}\n", 1, SessionState::Working, true},
      {"quiet, empty role", "", 1, SessionState::Running, false},
  };
  for (const auto& s : steps) {
    if (!s.append.empty()) f.append(p, s.append);
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), s.count) << s.what;
    if (s.count == 0) continue;
    EXPECT_EQ(obs[0].tool, "gemini-cli");
    EXPECT_EQ(obs[0].external_id, transcript_id(p));
    EXPECT_EQ(obs[0].state, s.state) << s.what;
    EXPECT_EQ(obs[0].working, s.working) << s.what;
    EXPECT_FALSE(obs[0].project_path || obs[0].model);
    f.clock.advance_secs(30);
  }

  std::ofstream(p, std::ios::binary | std::ios::trunc) << "{}\n";  // shrunk
  f.touch(p);
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
}

TEST(GeminiCliProbe, DepthAgeAndNameLimits) {
  Fixture f;
  const auto at_limit = f.put("a/b/c/three.jsonl", "{}\n");
  f.put("a/b/c/d/four.jsonl", "{}\n");
  const auto exactly600 = f.put("p1/exactly.jsonl", "{}\n", 600 * kSec);
  f.put("p2/older.jsonl", "{}\n", 601 * kSec);
  f.put("p3/logs.json", "[{\"type\":\"user\"}]\n");
  GeminiCliProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(at_limit), transcript_id(exactly600)}));
}

TEST(GeminiCliProbe, NewProjectFolderWaitsForTheFolderRebuild) {
  Fixture f;
  const auto a = f.put("p1/a.jsonl", "{}\n");
  GeminiCliProbe probe(f.context());
  EXPECT_EQ(probe.scan().size(), 1u);
  const auto b = f.put("p2/x/y/b.jsonl", "{}\n");
  f.clock.advance_secs(299);
  f.touch(a);
  f.touch(b);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a)}));
  f.clock.advance_secs(1);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a), transcript_id(b)}));
}

}  // namespace vantrel
