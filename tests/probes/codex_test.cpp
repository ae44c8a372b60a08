// The Codex probe on a fixture tree of rollout transcripts under a temporary HOME.
#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "probes/codex.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::ids;

namespace {

constexpr int64_t kSec = 1'000'000'000;

struct Fixture : testing::ProbeFixture {
  Fixture() : ProbeFixture(fs::path(".codex") / "sessions") {}
};

std::string line(const std::string& type, const std::string& payload) {
  return "{\"timestamp\":\"2026-03-02T09:30:00.000Z\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
}

}  // namespace

TEST(CodexProbe, LineReader) {
  struct Case {
    const char* line;
    std::optional<std::string> role, cwd, model;
  } cases[] = {
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant"}})", "assistant", {}, {}},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})", "function_call", {}, {}},
      {R"({"type":"response_item","payload":{"type":"message","role":7}})", {}, {}, {}},
      {R"({"type":"response_item","payload":"text"})", {}, {}, {}},
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"done"}})", "agent_message", {}, {}},
      {R"({"type":"event_msg","payload":{"type":5}})", {}, {}, {}},
      {R"({"type":"turn_context","payload":{"cwd":"/w/app","model":"gpt-5-codex"}})", "turn_context", "/w/app",
       "gpt-5-codex"},
      {R"({"type":"session_meta","payload":{"cwd":"/inner"},"cwd":"/outer","model":"m"})", "session_meta", "/inner",
       "m"},
      {R"({"type":"x","payload":{"cwd":5,"model":null},"cwd":"/outer","model":"m"})", "x", {}, {}},
      {R"({"cwd":"/top","model":"top-model"})", {}, "/top", "top-model"},
      {R"({"type":"","cwd":"/e"})", {}, "/e", {}},
      {R"({"type":3})", {}, {}, {}},
      {R"([{"type":"user"}])", {}, {}, {}},
      {R"(42)", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto r = read_codex_line(nlohmann::json::parse(c.line));
    EXPECT_EQ(r.role, c.role) << c.line;
    EXPECT_EQ(r.cwd, c.cwd) << c.line;
    EXPECT_EQ(r.model, c.model) << c.line;
  }
  for (const char* yes : {"assistant", "agent_message", "agent_reasoning", "agent_"})
    EXPECT_TRUE(is_codex_assistant_role(yes)) << yes;
  for (const char* no : {"user", "agent", "Assistant", "token_count", "function_call", ""})
    EXPECT_FALSE(is_codex_assistant_role(no)) << no;
}

TEST(CodexProbe, StateSequenceOverScans) {
  Fixture f;
  CodexProbe probe(f.context());
  ASSERT_FALSE(probe.available());
  const auto p = f.put("2026/03/02/rollout-2026-03-02T09-30-00-a1.jsonl",
                       line("session_meta", R"({"id":"a1","cwd":"/home/u/app"})") +
                           line("turn_context", R"({"cwd":"/elsewhere","model":"gpt-5-codex"})") +
                           line("response_item", R"({"type":"message","role":"user","content":[]})"));
  EXPECT_TRUE(probe.available());

  struct Step {
    const char* what;
    std::string append;
    size_t count;
    SessionState state;
    bool working;
  } steps[] = {
      {"first sight", "", 1, SessionState::Working, false},
      {"assistant answers", line("response_item", R"({"type":"message","role":"assistant"})"), 1,
       SessionState::Working, true},
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
      {"token count after the answer", line("event_msg", R"({"type":"token_count","info":null})"), 1,
       SessionState::Working, true},
      {"quiet 1", "", 1, SessionState::Running, false},
      {"quiet 2", "", 1, SessionState::Running, false},
      {"quiet 3", "", 0, SessionState::Running, false},
      {"agent message", line("event_msg", R"({"type":"agent_message"})"), 1, SessionState::Working, true},
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
  };
  for (const auto& s : steps) {
    if (!s.append.empty()) f.append(p, s.append);
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), s.count) << s.what;
    if (s.count == 0) continue;
    EXPECT_EQ(obs[0].tool, "codex");
    EXPECT_EQ(obs[0].external_id, transcript_id(p));
    EXPECT_EQ(obs[0].state, s.state) << s.what;
    EXPECT_EQ(obs[0].working, s.working) << s.what;
    EXPECT_EQ(obs[0].project_path, std::optional<std::string>("/home/u/app")) << s.what;
    EXPECT_EQ(obs[0].model, std::optional<std::string>("gpt-5-codex")) << s.what;
    f.clock.advance_secs(30);
  }

  // Rewritten shorter: read again from the start, its folder and model anew.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << line("turn_context", R"({"model":"o4"})");
  f.touch(p);
  auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
  EXPECT_FALSE(obs[0].project_path.has_value());
  EXPECT_EQ(obs[0].model, std::optional<std::string>("o4"));
  obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Running);
}

TEST(CodexProbe, DepthAndAgeAtTheirLimits) {
  Fixture f;
  const auto depth5 = f.put("1/2/3/4/5/at-limit.jsonl", "{}\n");
  f.put("1/2/3/4/5/6/past-limit.jsonl", "{}\n");
  const auto old600 = f.put("2026/03/01/exactly-600.jsonl", "{}\n", 600 * kSec);
  f.put("2026/03/01/b/601.jsonl", "{}\n", 601 * kSec);
  f.put("2026/03/01/rollout.json", "{}\n");  // not JSON Lines by name
  CodexProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(depth5), transcript_id(old600)}));
}

TEST(CodexProbe, NewDatedFolderWaitsForTheFolderRebuild) {
  Fixture f;
  const auto a = f.put("2026/03/02/a.jsonl", "{}\n");
  CodexProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a)}));

  const auto b = f.put("2026/03/03/b.jsonl", "{}\n");
  const auto a2 = f.put("2026/03/02/a2.jsonl", "{}\n");  // a known folder is listed on every pass
  f.clock.advance_secs(299);
  f.touch(a);
  f.touch(a2);
  f.touch(b);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a), transcript_id(a2)}));
  f.clock.advance_secs(1);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a), transcript_id(a2), transcript_id(b)}));
}

}  // namespace vantrel
