// The Codex probe on a fixture tree of rollout transcripts under a temporary HOME.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
      {R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", {}, {}, {}},
      {R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})", "task_complete", {}, {}},
      {R"({"type":"token_count","payload":{}})", "token_count", {}, {}},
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
  for (const char* yes : {"assistant", "agent_message", "agent_reasoning", "agent_", "task_complete", "turn_aborted"})
    EXPECT_TRUE(is_codex_assistant_role(yes)) << yes;
  for (const char* no : {"user", "agent", "Assistant", "token_count", "function_call", "task_started", "user_message", ""})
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
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
      {"tool call", line("response_item", R"({"type":"function_call","name":"shell"})"), 1, SessionState::Working,
       true},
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

// Real rollouts replayed up to chosen lines, each part followed by a quiet
// pass: a turn ended by the answer (and its token count), by
// "task_complete" or by "turn_aborted" waits for the user; a prompt or a
// tool call still in hand is running.
TEST(CodexProbe, FinishedTurnsOfRealRolloutsWaitForTheUser) {
  struct Step {
    size_t through_line;  // 1-based, inclusive
    SessionState quiet;
  };
  const struct {
    const char* fixture;
    std::vector<Step> steps;
  } rollouts[] = {
      {"codex-0.104.0/rollout-2026-02-24T09-12-40-019c8f3a-52d1-7b40-9e6a-3f1c2d4b5a69.jsonl",
       {{9, SessionState::Running},        // the prompt, the model thinking
        {15, SessionState::Running},       // a command asked for
        {25, SessionState::WaitingUser},   // answer, token count, task_complete
        {30, SessionState::Running},       // the next prompt
        {34, SessionState::Running},       // the tests running
        {39, SessionState::WaitingUser},   // task_complete
        {46, SessionState::Running},       // e2e tests running
        {47, SessionState::WaitingUser}}},  // turn_aborted: the user pressed Esc
      {"codex-0.39.0/rollout-2025-09-22T14-03-11-0199a2d4-8e13-7c52-b6f0-4a9d1e3c7b28.jsonl",
       {{6, SessionState::Running},
        {10, SessionState::Running},
        {14, SessionState::WaitingUser},  // the answer and its token count
        {18, SessionState::Running},
        {25, SessionState::Running},
        {29, SessionState::WaitingUser}}},
  };
  for (const auto& rollout : rollouts) {
    std::vector<std::string> lines;
    {
      std::ifstream in(fs::path(VANTREL_TEST_DATA_DIR) / "codex" / rollout.fixture, std::ios::binary);
      for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    }
    ASSERT_EQ(lines.size(), rollout.steps.back().through_line) << rollout.fixture;
    Fixture f;
    CodexProbe probe(f.context());
    const fs::path p = f.put(fs::path("2026/02/24") / fs::path(rollout.fixture).filename(), "");
    size_t written = 0;
    for (const auto& step : rollout.steps) {
      std::string part;
      for (; written < step.through_line; ++written) part += lines[written];
      f.append(p, part);
      auto obs = probe.scan();
      ASSERT_EQ(obs.size(), 1u) << rollout.fixture << " line " << step.through_line;
      EXPECT_EQ(obs[0].state, SessionState::Working) << rollout.fixture << " line " << step.through_line;
      f.clock.advance_secs(30);
      obs = probe.scan();
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].state, step.quiet) << rollout.fixture << " quiet after line " << step.through_line;
      EXPECT_FALSE(obs[0].working);
      f.clock.advance_secs(30);
    }
  }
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
