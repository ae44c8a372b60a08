// The Copilot probe on fixture chat-session mutation logs of VS Code and its
// builds under a temporary HOME.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "probes/copilot.h"
#include "support/probe_fixture.h"

namespace vantrel {
namespace fs = std::filesystem;
using testing::ids;

namespace {

constexpr int64_t kSec = 1'000'000'000;

struct Fixture : testing::ProbeFixture {
  fs::path user(const char* editor) const { return home.path() / "Library/Application Support" / editor / "User"; }
};

const char* kInitial = R"({"kind":0,"v":{"version":3,"sessionId":"c0ffee","requests":[]}})" "\n";

}  // namespace

TEST(CopilotProbe, LineReader) {
  struct Case {
    const char* line;
    std::optional<std::string> role;
  } cases[] = {
      {R"({"kind":2,"k":["requests"],"v":[]})", "2"},
      {R"({"kind":1,"k":["customTitle"],"v":"x"})", "1"},
      {R"({"kind":-3})", "-3"},
      {R"({"kind":9223372036854775807})", "9223372036854775807"},
      {R"({"kind":9223372036854775808})", {}},
      {R"({"kind":2.0})", {}},
      {R"({"kind":true})", {}},
      {R"({"kind":"assistant_message"})", "assistant_message"},
      {R"({"type":"turn_end","kind":1})", "turn_end"},
      {R"({"type":null,"kind":2})", {}},
      {R"({"type":5,"kind":"x"})", "5"},
      {R"({"v":2})", {}},
      {R"([2])", {}},
  };
  for (const auto& c : cases) {
    const auto r = read_copilot_line(nlohmann::json::parse(c.line));
    EXPECT_EQ(r.role, c.role) << c.line;
    EXPECT_FALSE(r.cwd || r.model) << c.line;
  }
  for (const char* yes : {"2", "assistant", "assistant_message", "my_turn_end_x"})
    EXPECT_TRUE(is_copilot_assistant_role(yes)) << yes;
  for (const char* no : {"1", "20", "-2", "user", "Assistant", ""}) EXPECT_FALSE(is_copilot_assistant_role(no)) << no;
}

TEST(CopilotProbe, OnlyVSCodiumInstalled) {
  Fixture f;
  CopilotProbe probe(f.context());
  EXPECT_FALSE(probe.available());
  fs::create_directories(f.user("VSCodium") / "globalStorage");
  EXPECT_TRUE(probe.available());
  const auto p = f.put(f.user("VSCodium") / "globalStorage" / "emptyWindowChatSessions" / "s.jsonl", kInitial);
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].tool, "copilot");
  EXPECT_EQ(obs[0].external_id, transcript_id(p));
}

TEST(CopilotProbe, FoldersFoundInEveryPlace) {
  Fixture f;
  const fs::path ws = f.user("Code") / "workspaceStorage" / "4f2a";
  const auto chat = f.put(ws / "chatSessions" / "a.jsonl", kInitial);
  const auto sub = f.put(ws / "chatSessions" / "sub" / "b.jsonl", kInitial);
  f.put(ws / "chatSessions" / "sub" / "deeper" / "c.jsonl", kInitial);
  const auto transcript = f.put(ws / "GitHub.copilot-chat" / "transcripts" / "t.jsonl", kInitial);
  f.put(ws / "GitHub.copilot-chat" / "other" / "o.jsonl", kInitial);
  f.put(ws / "state.jsonl", kInitial);  // not in a chat-session folder
  const auto insiders =
      f.put(f.user("Code - Insiders") / "globalStorage" / "emptyWindowChatSessions" / "e.jsonl", kInitial);
  const auto exactly = f.put(f.user("Code - OSS") / "workspaceStorage" / "w" / "chatSessions" / "x.jsonl", kInitial,
                             600 * kSec);
  f.put(f.user("Code - OSS") / "workspaceStorage" / "w" / "chatSessions" / "y.jsonl", kInitial, 601 * kSec);

  EXPECT_EQ(discover_copilot_folders({f.user("Code"), f.user("Code - Insiders")}),
            (std::vector<fs::path>{ws / "chatSessions", ws / "GitHub.copilot-chat" / "transcripts",
                                   f.user("Code - Insiders") / "globalStorage" / "emptyWindowChatSessions"}));
  CopilotProbe probe(f.context());
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(chat), transcript_id(sub), transcript_id(transcript),
                                                      transcript_id(insiders), transcript_id(exactly)}));
}

TEST(CopilotProbe, StateSequenceOverScans) {
  Fixture f;
  const auto p = f.put(f.user("Code") / "workspaceStorage" / "ab12" / "chatSessions" / "c0ffee.jsonl", kInitial);
  CopilotProbe probe(f.context());
  struct Step {
    const char* what;
    std::string append;
    size_t count;
    SessionState state;
    bool working;
  } steps[] = {
      {"first sight", "", 1, SessionState::Working, false},
      {"quiet, kind 0", "", 1, SessionState::Running, false},
      {"request added", R"({"kind":2,"k":["requests"],"v":[{"message":"hi"}]})" "\n", 1, SessionState::Working,
       true},
      {"quiet 1", "", 1, SessionState::WaitingUser, false},
      {"quiet 2", "", 1, SessionState::WaitingUser, false},
      {"quiet 3", "", 0, SessionState::Running, false},
      {"title set", R"({"kind":1,"k":["customTitle"],"v":"Fix"})" "\n", 1, SessionState::Working, true},
      {"fraction keeps role", R"({"kind":2.0})" "\n", 1, SessionState::Working, true},
      {"quiet, kind 1 last", "", 1, SessionState::Running, false},
  };
  for (const auto& s : steps) {
    if (!s.append.empty()) f.append(p, s.append);
    const auto obs = probe.scan();
    ASSERT_EQ(obs.size(), s.count) << s.what;
    if (s.count == 0) continue;
    EXPECT_EQ(obs[0].state, s.state) << s.what;
    EXPECT_EQ(obs[0].working, s.working) << s.what;
    f.clock.advance_secs(30);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << kInitial;  // rewritten shorter
  f.touch(p);
  const auto obs = probe.scan();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].state, SessionState::Working);
  EXPECT_FALSE(obs[0].working);
}

TEST(CopilotProbe, NewWorkspaceWaitsForTheFolderRebuild) {
  Fixture f;
  const auto a = f.put(f.user("Code") / "workspaceStorage" / "one" / "chatSessions" / "a.jsonl", kInitial);
  CopilotProbe probe(f.context());
  EXPECT_EQ(probe.scan().size(), 1u);
  const auto b = f.put(f.user("Code") / "workspaceStorage" / "two" / "chatSessions" / "b.jsonl", kInitial);
  f.clock.advance_secs(299);
  f.touch(a);
  f.touch(b);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a)}));
  f.clock.advance_secs(1);
  EXPECT_EQ(ids(probe.scan()), (std::set<std::string>{transcript_id(a), transcript_id(b)}));
}

}  // namespace vantrel
