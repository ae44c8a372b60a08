// The headless beat: its body from this tick's observations, the primary
// session, and the reply handling against the stand-in service.
#include "headless/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/api_client.h"
#include "core/heartbeat_reply.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::StandInService;

SessionObservation obs(std::string tool, std::string id, std::optional<std::string> path = std::nullopt,
                       uint64_t tokens = 0) {
  SessionObservation o;
  o.tool = std::move(tool);
  o.external_id = std::move(id);
  o.project_path = std::move(path);
  o.tokens = tokens;
  o.working = true;
  o.state = SessionState::Working;
  return o;
}

SessionObservation titled(SessionObservation o, std::string title) {
  o.title = std::move(title);
  return o;
}

// The body a tick would send, or "none".
std::string body_for(const std::vector<SessionObservation>& observations, const std::vector<std::string>& done,
                     bool last_active, bool tracking = true) {
  BeatInputs inputs;
  inputs.observations = &observations;
  inputs.done = &done;
  inputs.last_beat_active = last_active;
  inputs.tracking = tracking;
  auto request = build_heartbeat_request(inputs);
  return request ? serialize_heartbeat_request(*request) : "none";
}

TEST(HeadlessBeat, BodiesFromObservations) {
  SessionObservation waiting = obs("cursor", "w", "/home/u/web");
  waiting.state = SessionState::WaitingUser;
  SessionObservation idle_flag = obs("codex", "i", "/home/u/web");
  idle_flag.working = false;
  SessionObservation screen = obs("claude-code", "s", "/home/u/web");
  screen.source = "screen";
  const std::vector<SessionObservation> nothing_working = {waiting, idle_flag, screen};
  const std::vector<SessionObservation> one = {titled(obs("claude-code", "a", "/home/u/app"), "  fix the build \n")};
  const std::vector<SessionObservation> two = {obs("cursor", "c1", "/home/u/web/"), waiting,
                                               obs("aider", "a1", "/home/u/web")};

  struct Case {
    const char* what;
    const std::vector<SessionObservation>* observations;
    std::vector<std::string> done;
    bool last_active;
    bool tracking;
    std::string body;
  };
  const std::vector<SessionObservation> no_observations;
  const Case cases[] = {
      {"nothing working, last off, nothing to acknowledge", &nothing_working, {}, false, true, "none"},
      {"nothing at all", &no_observations, {}, false, true, "none"},
      {"the first tick after the last working session", &nothing_working, {}, true, true,
       R"({"state":"off","until":null,"app":null,"title":null,"done":[]})"},
      {"commands to acknowledge, no working session", &nothing_working, {"c1", "c2"}, false, true,
       R"({"state":"off","until":null,"app":null,"title":null,"done":["c1","c2"]})"},
      // While tracking is off a beat goes every tick, so a "resume" can come.
      {"tracking off", &nothing_working, {}, false, false,
       R"({"state":"off","until":null,"app":null,"title":null,"done":[]})"},
      {"one working session", &one, {"p1"}, false, true,
       R"({"state":"active","until":null,"app":"Claude Code","title":"fix the build","done":["p1"],)"
       R"("agents":[{"tool":"claude-code","title":"fix the build"}]})"},
      // Folder names as titles; the trailing "/" is another group's path.
      {"two working sessions", &two, {}, true, true,
       R"({"state":"active","until":null,"app":"Cursor","title":"web","done":[],)"
       R"("agents":[{"tool":"cursor","title":"web"},{"tool":"aider","title":"web"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(body_for(*c.observations, c.done, c.last_active, c.tracking), c.body);
  }
}

TEST(HeadlessBeat, AgentsAreDistinctAndAtMost24) {
  std::vector<SessionObservation> many;
  many.push_back(obs("claude-code", "dup", "/p/0"));
  for (int i = 0; i < 30; ++i) many.push_back(obs("codex", "s" + std::to_string(i), "/p/" + std::to_string(i)));
  many.insert(many.begin() + 2, obs("cursor", "dup", "/p/x"));
  BeatInputs inputs;
  inputs.observations = &many;
  auto request = build_heartbeat_request(inputs);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->agents.size(), 24u);
  EXPECT_EQ(request->agents[0], (AgentEntry{"claude-code", "0"}));
  EXPECT_EQ(request->agents[1], (AgentEntry{"codex", "0"}));
  EXPECT_EQ(request->agents[2], (AgentEntry{"codex", "1"}));  // the second "dup" is skipped
  EXPECT_EQ(request->agents[23], (AgentEntry{"codex", "22"}));
}

TEST(HeadlessBeat, PrimarySession) {
  struct Case {
    const char* what;
    std::vector<SessionObservation> observations;
    std::string chosen;  // external id, "" for none
  };
  SessionObservation not_probe = obs("claude-code", "x", "/a");
  not_probe.source = "extension";
  const Case cases[] = {
      {"none working", {not_probe}, ""},
      {"the smaller group wins",
       {obs("claude-code", "a1", "/home/u/a"), obs("claude-code", "a2", "/home/u/a"), obs("aider", "b", "/home/u/b")},
       "b"},
      {"a generic path loses", {obs("claude-code", "g", "/home/u/projects"), obs("aider", "s", "/home/u/projects/app")},
       "s"},
      {"no path is generic", {obs("claude-code", "n"), obs("aider", "s", "/srv/app")}, "s"},
      {"exactly /projects is generic", {obs("claude-code", "g", "/projects"), obs("aider", "s", "/srv/app")}, "s"},
      {"then the higher rank", {obs("aider", "low", "/x"), obs("cursor", "high", "/y")}, "high"},
      {"more tokens beat a higher rank", {obs("claude-code", "c", "/x", 5), obs("aider", "a", "/x", 9)}, "a"},
      {"equal tokens: the higher rank", {obs("claude-code", "c", "/x", 5), obs("cursor", "u", "/x", 5)}, "c"},
      {"equal tokens and rank: the later one", {obs("codex", "first", "/x", 5), obs("aider", "later", "/x", 5)},
       "later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SessionObservation* primary = pick_primary_session(c.observations);
    EXPECT_EQ(primary ? primary->external_id : "", c.chosen);
  }
}

TEST(HeadlessBeat, SessionTitles) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const std::string long_title = std::string(699, 'x') + "\xC3\xA9";  // 700 characters
  const Case cases[] = {
      {"  \t ", "/home/u/src/app/", "app"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"\xE2\x80\x83 tidy up \xE2\x80\x83", "/x", "tidy up"},  // Unicode white space
      {std::nullopt, "/", std::nullopt},
      {std::nullopt, "/home/u/..", std::nullopt},
      {std::nullopt, "/home/u/app/.", "app"},
      {"", "relative/dir", "dir"},
      {long_title, std::nullopt, std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    SessionObservation o = obs("claude-code", "id", c.path);
    o.title = c.title;
    EXPECT_EQ(session_title(o), c.expected) << c.title.value_or("(none)") << " " << c.path.value_or("(none)");
  }
}

TEST(HeadlessBeat, ToolTable) {
  const std::pair<const char*, const char*> names[] = {
      {"claude-code", "Claude Code"}, {"cursor", "Cursor"},         {"codex", "Codex CLI"},
      {"aider", "Aider"},             {"copilot", "GitHub Copilot"}, {"opencode", "OpenCode"},
      {"windsurf", "Windsurf"},       {"gemini-cli", "Gemini CLI"},  {"claude-desktop", "Claude"},
      {"ollama", "Ollama"},           {"Cursor", "AI"},              {"", "AI"},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(tool_display_name(id), name) << id;
  EXPECT_EQ(tool_rank("claude-desktop"), 1u);
  EXPECT_EQ(tool_rank("gemini-cli"), 6u);
  EXPECT_EQ(tool_rank("Claude-Code"), 1u);
}

// ---- the beat sent to the stand-in service ----

class BeatReply : public ::testing::Test {
 protected:
  void SetUp() override { update_required_flag().store(false); }
  void TearDown() override { update_required_flag().store(false); }

  std::optional<BeatSent> beat(std::string server_url = "", std::string token = "tok",
                               std::chrono::milliseconds wait = kBeatWait) {
    inputs_.observations = &observations_;
    inputs_.done = &done_;
    inputs_.server_url = server_url.empty() ? service_.url() : server_url;
    inputs_.device_token = std::move(token);
    inputs_.clock = &clock_;
    return run_beat_within(inputs_, wait);
  }
  void reply(Reply r) { service_.then("POST", "/api/desktop/heartbeat", std::move(r)); }

  StandInService service_;
  ManualClock clock_{1'772'443'800'000'000'000, 0};
  std::vector<SessionObservation> observations_{titled(obs("claude-code", "a", "/home/u/app"), "t")};
  std::vector<std::string> done_{"old-1"};
  BeatInputs inputs_;
};

TEST_F(BeatReply, CommandsComeBackInReplyOrder) {
  reply(Reply{200,
              R"({"commands":[{"id":"c1","kind":"pause","minutes":60},{"id":"c2","kind":"resume"},)"
              R"({"id":"c3","kind":"reboot"}],"prompt":null,"other":{"x":1}})"});
  auto sent = beat(service_.url() + "//");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->active);
  EXPECT_EQ(sent->built_at_secs, 1'772'443'800);
  ASSERT_TRUE(sent->result.commands) << sent->result.outcome;
  const std::vector<Command> expected = {{"c1", "pause", 60u}, {"c2", "resume", std::nullopt},
                                         {"c3", "reboot", std::nullopt}};
  EXPECT_EQ(*sent->result.commands, expected);

  const auto requests = service_.requests_to("/api/desktop/heartbeat");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/desktop/heartbeat");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const std::string client = requests[0].header("x-vantrel-client");
  EXPECT_TRUE(client.size() > 6 && client.compare(client.size() - 6, 6, "/0.3.4") == 0) << client;
  EXPECT_EQ(requests[0].body,
            R"({"state":"active","until":null,"app":"Claude Code","title":"t","done":["old-1"],)"
            R"("agents":[{"tool":"claude-code","title":"t"}]})");
}

TEST_F(BeatReply, Outcomes) {
  struct Case {
    const char* what;
    Reply reply;
    std::string outcome;  // "" when commands are expected
    size_t commands = 0;
  };
  const Case cases[] = {
      {"no commands", Reply{200, R"( {"commands":[]} )"}, "", 0},
      {"a prompt is accepted", Reply{200, R"({"commands":[],"prompt":{"id":"p","name":"app"}})"}, "", 0},
      {"204 with an empty body", Reply{204, ""}, "server"},
      {"401", Reply{401, R"({"commands":[]})"}, "signed_out"},
      {"500", Reply{500, R"({"commands":[]})"}, "server"},
      {"not JSON", Reply{200, "<html>"}, "server"},
      {"commands missing", Reply{200, R"({"prompt":null})"}, "server"},
      {"commands not a list", Reply{200, R"({"commands":{}})"}, "server"},
      {"a key twice", Reply{200, R"({"commands":[],"commands":[]})"}, "server"},
      {"text after the object", Reply{200, R"({"commands":[]} x)"}, "server"},
      {"a bad command", Reply{200, R"({"commands":[{"id":"c1"}]})"}, "server"},
      {"a bad prompt", Reply{200, R"({"commands":[],"prompt":5})"}, "server"},
      // A reply is never larger than its reader can use, nor nested without end.
      {"over the reply cap", Reply{200, R"({"commands":[],"pad":")" + std::string(kHeartbeatReplyMaxBytes, 'x') + "\"}"},
       "offline"},
      {"nested past the limit",
       Reply{200, R"({"commands":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}"}, "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.reply);
    auto sent = beat();
    ASSERT_TRUE(sent);
    if (c.outcome.empty()) {
      ASSERT_TRUE(sent->result.commands) << sent->result.outcome;
      EXPECT_EQ(sent->result.commands->size(), c.commands);
    } else {
      EXPECT_FALSE(sent->result.commands);
      EXPECT_EQ(sent->result.outcome, c.outcome);
    }
  }
}

TEST_F(BeatReply, NoTokenSendsNothing) {
  auto sent = beat("", "");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->result.outcome, "unpaired");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BeatReply, UnreachableServiceIsOffline) {
  std::string closed_url;
  {
    StandInService gone;
    closed_url = gone.url();
  }
  auto sent = beat(closed_url);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->result.commands);
  EXPECT_EQ(sent->result.outcome, "offline");
}

TEST_F(BeatReply, ASlowReplyIsOfflineAndTheLoopDoesNotWaitForIt) {
  Reply slow{200, R"({"commands":[{"id":"late","kind":"pause"}]})"};
  slow.delay = std::chrono::milliseconds(1500);
  reply(slow);
  const auto started = std::chrono::steady_clock::now();
  auto sent = beat("", "tok", std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->result.commands);
  EXPECT_EQ(sent->result.outcome, "offline");
  EXPECT_LT(waited, std::chrono::milliseconds(1200));
  // The late reply still arrives at the service side; its result is dropped.
  EXPECT_TRUE(service_.wait_for_requests(1, "/api/desktop/heartbeat"));
}

TEST_F(BeatReply, AFastReplyEndsTheWaitAtOnce) {
  reply(Reply{200, R"({"commands":[]})"});
  const auto started = std::chrono::steady_clock::now();
  auto sent = beat();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  ASSERT_TRUE(sent && sent->result.commands);
}

TEST_F(BeatReply, UpdateHeader) {
  Reply required{401, ""};
  required.headers.emplace("x-vantrel-update", "required");
  reply(required);
  auto sent = beat();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->result.outcome, "signed_out");
  EXPECT_TRUE(update_required_flag().load());

  // No header: the flag stays.
  reply(Reply{200, R"({"commands":[]})"});
  beat();
  EXPECT_TRUE(update_required_flag().load());

  // Another letter case clears it.
  Reply other_case{200, R"({"commands":[]})"};
  other_case.headers.emplace("x-vantrel-update", "Required");
  reply(other_case);
  beat();
  EXPECT_FALSE(update_required_flag().load());
}

TEST_F(BeatReply, NoBeatDueSendsNothing) {
  observations_.clear();
  done_.clear();
  EXPECT_FALSE(beat().has_value());
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vantrel
