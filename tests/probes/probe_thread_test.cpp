// The probe pass driven with fake probes, a fake process list and explicit
// tick times: credit, merge, close, the none message, extension seconds,
// process matching, and the thread body on its channels.
#include "probes/probe_thread.h"

#include <cfloat>
#include <deque>
#include <thread>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/threads.h"
#include "core/time_format.h"
#include "platform/fake/fake_process_list.h"
#include "probes/registry.h"

namespace vantrel {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'772'443'800 * kSec;  // 2026-03-02T09:30:00Z

struct ProbeScript {
  bool available = true;
  bool throw_on_scan = false;
  std::vector<SessionObservation> next;  // what the next scan returns (then cleared unless `repeat`)
  bool repeat = true;
  int available_calls = 0;
  int scan_calls = 0;
};

class FakeProbe final : public Probe {
 public:
  FakeProbe(std::string name, std::shared_ptr<ProbeScript> script) : name_(std::move(name)), s_(std::move(script)) {}
  std::string name() const override { return name_; }
  bool available() override {
    ++s_->available_calls;
    return s_->available;
  }
  std::vector<SessionObservation> scan() override {
    ++s_->scan_calls;
    if (s_->throw_on_scan) throw std::runtime_error("unknown shape");
    auto out = s_->next;
    if (!s_->repeat) s_->next.clear();
    return out;
  }

 private:
  std::string name_;
  std::shared_ptr<ProbeScript> s_;
};

SessionObservation obs(std::string tool, std::string id, SessionState state, std::string source = "probe") {
  SessionObservation o;
  o.tool = std::move(tool);
  o.external_id = std::move(id);
  o.state = state;
  o.source = std::move(source);
  return o;
}

SessionObservation ext(std::string id, std::optional<uint64_t> elapsed, SessionState state) {
  SessionObservation o = obs("chatgpt", std::move(id), state, "extension");
  o.elapsed_sec = elapsed;
  return o;
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claude = std::make_shared<ProbeScript>();
    cursor = std::make_shared<ProbeScript>();
    cursor->available = false;
    ProbeList probes;
    probes.push_back(std::make_unique<FakeProbe>("claude-code", claude));
    probes.push_back(std::make_unique<FakeProbe>("cursor", cursor));
    pass = std::make_unique<ProbePass>(std::move(probes), processes.share(), sessions, today);
  }

  void run_at(int64_t at, std::vector<SessionObservation> extension = {},
              std::vector<SessionObservation> screen = {}) {
    SamplerTick tick;
    tick.at_ns = at;
    tick.observations = std::move(screen);
    pass->run(tick, std::move(extension));
  }

  const AiSession* live(const std::string& tool, const std::string& id) const {
    auto it = pass->live().find({tool, id});
    return it == pass->live().end() ? nullptr : &it->second;
  }

  std::vector<AiSessionOut> records() {
    auto locked = sessions.lock();
    return {locked->begin(), locked->end()};
  }

  std::shared_ptr<ProbeScript> claude, cursor;
  platform::FakeProcessList processes;
  SharedAiSessions sessions;
  TodayCounters today;
  std::unique_ptr<ProbePass> pass;
};

TEST_F(PassTest, CreditEdges) {
  claude->next = {obs("claude-code", "a1b2", SessionState::Working)};
  run_at(kT0);  // first pass: 30
  const AiSession* s = live("claude-code", "a1b2");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->external_id, "a1b2-r1772443800");
  EXPECT_EQ(s->working_sec, 30u);
  EXPECT_EQ(s->start_ns, kT0);

  struct Step {
    int64_t at;
    uint64_t credit;
  };
  // 25 s later; 25.9 s cut to 25; 10 minutes clamp to 120; a clock set back gives 0.
  const Step steps[] = {{kT0 + 25 * kSec, 25},
                        {kT0 + 50 * kSec + 900'000'000, 25},
                        {kT0 + 650 * kSec + 900'000'000, 120},
                        {kT0 + 600 * kSec, 0}};
  uint64_t expected = 30;
  for (const Step& step : steps) {
    run_at(step.at);
    expected += step.credit;
    EXPECT_EQ(live("claude-code", "a1b2")->working_sec, expected) << step.at;
  }
  EXPECT_EQ(live("claude-code", "a1b2")->external_id, "a1b2-r1772443800");
}

TEST_F(PassTest, CreditGoesByStateAndTodayCountsOnlyWork) {
  claude->next = {obs("claude-code", "w", SessionState::WaitingUser), obs("claude-code", "r", SessionState::Running)};
  run_at(kT0);
  EXPECT_EQ(live("claude-code", "w")->waiting_sec, 30u);
  EXPECT_EQ(live("claude-code", "w")->stalled_sec, 30u);
  EXPECT_EQ(live("claude-code", "r")->waiting_sec, 30u);
  EXPECT_EQ(live("claude-code", "r")->stalled_sec, 0u);
  EXPECT_EQ(today.ai_today_sec.load(), 0u);
  EXPECT_EQ(today.last_ai_working_at.load(), 0);

  claude->next.push_back(obs("claude-code", "k", SessionState::Working));
  run_at(kT0 + 40 * kSec);
  EXPECT_EQ(today.ai_today_sec.load(), 40u);
  EXPECT_EQ(today.last_ai_working_at.load(), kT0 / kSec + 40);
  EXPECT_NE(today.day.load(), 0);  // rolled over to the pass's day first
}

TEST_F(PassTest, MergeAddsTotalsLowersStateAndFillsTexts) {
  SessionObservation first = obs("claude-code", "m", SessionState::Running);
  first.tokens = 100;
  first.cost_usd = 0.5;
  first.working = true;
  SessionObservation second = obs("claude-code", "m", SessionState::Working, "screen");
  second.tokens = 50;
  second.cost_usd = 0.25;
  second.project_path = "/p";
  second.model = "opus";
  second.elapsed_sec = 99;

  auto merged = merge_observations({first, obs("codex", "m", SessionState::Running), second});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].tokens, 150u);
  EXPECT_DOUBLE_EQ(merged[0].cost_usd, 0.75);
  EXPECT_EQ(merged[0].state, SessionState::Working);
  EXPECT_EQ(merged[0].source, "probe");
  EXPECT_TRUE(merged[0].working);
  EXPECT_EQ(merged[0].elapsed_sec, std::nullopt);
  EXPECT_EQ(merged[0].project_path, "/p");
  EXPECT_EQ(merged[0].model, "opus");
  EXPECT_EQ(merged[1].tool, "codex");

  // Through a pass: one session with the merged totals, credited as Working.
  claude->next = {first, second};
  run_at(kT0);
  const AiSession* s = live("claude-code", "m");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pass->live().size(), 1u);
  EXPECT_EQ(s->tokens, 150u);
  EXPECT_EQ(s->working_sec, 30u);
  EXPECT_EQ(s->project_path, "/p");
}

TEST_F(PassTest, SourceTurnsProbeOnceAProbeSeesTheSession) {
  claude->next = {};
  run_at(kT0, {}, {obs("claude-code", "s", SessionState::Working, "screen")});
  EXPECT_EQ(live("claude-code", "s")->source, "screen");
  claude->next = {obs("claude-code", "s", SessionState::Working)};
  run_at(kT0 + 30 * kSec, {}, {obs("claude-code", "s", SessionState::Working, "screen")});
  EXPECT_EQ(live("claude-code", "s")->source, "screen");  // the first of the key was the screen's
  run_at(kT0 + 60 * kSec);
  EXPECT_EQ(live("claude-code", "s")->source, "probe");
  claude->next = {};
  run_at(kT0 + 90 * kSec, {}, {obs("claude-code", "s", SessionState::Working, "screen")});
  EXPECT_EQ(live("claude-code", "s")->source, "probe");
}

TEST_F(PassTest, ClosesAfter120UnseenSecondsNot119) {
  claude->next = {obs("claude-code", "c", SessionState::Working)};
  claude->repeat = false;
  run_at(kT0);
  run_at(kT0 + 119 * kSec + 999'999'999);
  EXPECT_NE(live("claude-code", "c"), nullptr);
  EXPECT_TRUE(records().empty());
  run_at(kT0 + 120 * kSec);
  EXPECT_EQ(live("claude-code", "c"), nullptr);
  auto out = records();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, "2026-03-02T09:30:00+00:00");
  EXPECT_EQ(out[0].end, "2026-03-02T09:30:00+00:00");
  EXPECT_EQ(out[0].external_id, "c-r1772443800");
  EXPECT_EQ(out[0].working_sec, 30u);

  // Seen again: a new session with a later suffix.
  claude->next = {obs("claude-code", "c", SessionState::Working)};
  run_at(kT0 + 150 * kSec);
  EXPECT_EQ(live("claude-code", "c")->external_id, "c-r1772443950");
}

TEST_F(PassTest, NoneMessageMakesTheNextPassAFirstPass) {
  claude->next = {obs("claude-code", "stay", SessionState::Working), obs("claude-code", "gone", SessionState::Working)};
  run_at(kT0);
  pass->tracking_off();
  claude->next = {obs("claude-code", "stay", SessionState::Working)};
  run_at(kT0 + 3600 * kSec);
  const AiSession* s = live("claude-code", "stay");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->working_sec, 60u);  // 30 + 30, not 120
  EXPECT_EQ(s->start_ns, kT0);
  auto out = records();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].external_id, "gone-r1772443800");
  EXPECT_EQ(out[0].end, "2026-03-02T09:30:00+00:00");
}

TEST_F(PassTest, ExtensionSecondsReplaceTheCredit) {
  claude->next = {};
  run_at(kT0, {ext("t", 30, SessionState::Working), ext("t", 40, SessionState::Working)});
  EXPECT_EQ(live("chatgpt", "t")->working_sec, 70u);
  EXPECT_EQ(today.ai_today_sec.load(), 40u);  // larger of credit 30 and 40

  run_at(kT0 + 30 * kSec, {ext("t", 30, SessionState::Running), ext("t", 40, SessionState::Running)});
  EXPECT_EQ(live("chatgpt", "t")->waiting_sec, 70u);
  EXPECT_EQ(live("chatgpt", "t")->working_sec, 70u);
  EXPECT_EQ(today.ai_today_sec.load(), 40u);  // nothing Working

  // Without elapsed seconds: credited by state like any other.
  run_at(kT0 + 55 * kSec, {ext("u", std::nullopt, SessionState::Working)});
  EXPECT_EQ(live("chatgpt", "u")->working_sec, 25u);
  EXPECT_EQ(today.ai_today_sec.load(), 65u);
}

TEST_F(PassTest, ProcessCheck) {
  claude->next = {};  // available, finds nothing
  processes.set({{10, "Cursor Helper (Renderer)"}, {11, "Cursorial"}, {12, "claude"}, {13, "Claude"}});
  run_at(kT0);
  EXPECT_EQ(live("claude-code", "proc-claude-code"), nullptr);  // its probe was scanned
  const AiSession* c = live("cursor", "proc-cursor");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->source, "process");
  EXPECT_EQ(c->waiting_sec, 30u);
  EXPECT_EQ(c->working_sec, 0u);
  EXPECT_NE(live("claude-desktop", "proc-claude-desktop"), nullptr);
  EXPECT_EQ(pass->live().size(), 2u);

  processes.set({});
  run_at(kT0 + 60 * kSec);
  EXPECT_NE(live("cursor", "proc-cursor"), nullptr);
  run_at(kT0 + 120 * kSec);
  EXPECT_EQ(live("cursor", "proc-cursor"), nullptr);
}

TEST(ProcessMatching, PrefixTable) {
  struct Case {
    const char* name;
    std::set<std::string> tools;
  };
  const Case cases[] = {
      {"claude", {"claude-code"}},
      {"claude.app", {"claude-code"}},
      {"claude --resume", {"claude-code"}},
      {"claudette", {}},
      {"Claude", {"claude-desktop"}},
      {"Cursor", {"cursor"}},
      {"Cursor Helper (GPU)", {"cursor"}},
      {"Cursorial", {}},
      {"cursor", {}},
      {"copilot-language-server", {"copilot"}},
      {"gemini", {"gemini-cli"}},
      {"ollama", {"ollama"}},
      {"\xff"
       "claude",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(running_tools({{1, c.name}}), c.tools) << c.name;

  auto from_processes = process_observations({"aider", "claude-code"}, {"claude-code"});
  ASSERT_EQ(from_processes.size(), 1u);
  EXPECT_EQ(from_processes[0].external_id, "proc-aider");
  EXPECT_EQ(from_processes[0].state, SessionState::Running);
  EXPECT_EQ(from_processes[0].source, "process");
}

TEST_F(PassTest, AvailabilityIsAskedOnPass1AndEvery30th) {
  for (int i = 0; i < 61; ++i) run_at(kT0 + i * 30 * kSec);
  EXPECT_EQ(claude->available_calls, 3);  // passes 1, 30, 60
  EXPECT_EQ(claude->scan_calls, 61);
  EXPECT_EQ(cursor->scan_calls, 0);

  // A tool that turns up is found on the next 30th pass, not before.
  cursor->available = true;
  for (int i = 61; i < 89; ++i) run_at(kT0 + i * 30 * kSec);
  EXPECT_EQ(cursor->scan_calls, 0);
  run_at(kT0 + 89 * 30 * kSec);  // pass 90
  EXPECT_EQ(cursor->scan_calls, 1);
}

TEST_F(PassTest, AThrowingProbeIsSkippedForThatPass) {
  claude->throw_on_scan = true;
  cursor->available = true;
  cursor->next = {obs("cursor", "x", SessionState::Working)};
  processes.set({{5, "claude"}});
  run_at(kT0);
  EXPECT_NE(live("cursor", "x"), nullptr);
  EXPECT_EQ(live("claude-code", "proc-claude-code"), nullptr);  // still counts as scanned
  claude->throw_on_scan = false;
  claude->next = {obs("claude-code", "ok", SessionState::Working)};
  run_at(kT0 + 30 * kSec);
  EXPECT_NE(live("claude-code", "ok"), nullptr);
}

TEST(SessionTable, SumsSaturateAndRecordsLeaveOutZeros) {
  EXPECT_EQ(add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(add_cost(1.7e308, 1.7e308), DBL_MAX);
  EXPECT_EQ(add_cost(-1.7e308, -1.7e308), -DBL_MAX);

  SessionObservation big = obs("claude-code", "b", SessionState::Working);
  big.tokens = UINT64_MAX - 10;
  big.cost_usd = 1e308;
  auto merged = merge_observations({big, big});
  EXPECT_EQ(merged[0].tokens, UINT64_MAX);
  EXPECT_EQ(merged[0].cost_usd, DBL_MAX);

  AiSession s;
  s.tool = "claude-code";
  s.external_id = "x-r1";
  s.source = "probe";
  s.start_ns = kT0 + 123'000'000;
  s.last_seen_ns = kT0 + 123'456'789;
  AiSessionOut r = ai_session_out(s);
  EXPECT_EQ(r.start, "2026-03-02T09:30:00.123+00:00");
  EXPECT_EQ(r.end, "2026-03-02T09:30:00.123456789+00:00");
  EXPECT_EQ(r.tokens, std::nullopt);
  EXPECT_EQ(r.cost_usd, std::nullopt);
  s.tokens = 1234;
  s.cost_usd = -1.0;
  r = ai_session_out(s);
  EXPECT_EQ(r.tokens, 1234u);
  EXPECT_EQ(r.cost_usd, std::nullopt);
  s.cost_usd = 0.5;
  EXPECT_EQ(ai_session_out(s).cost_usd, 0.5);
}

TEST(ProbeThread, RunsOnTicksAndFlushesWhenTheChannelCloses) {
  auto script = std::make_shared<ProbeScript>();
  script->next = {obs("claude-code", "live", SessionState::Working)};
  ProbeList probes;
  probes.push_back(std::make_unique<FakeProbe>("claude-code", script));
  platform::FakeProcessList processes;
  SamplerTicks ticks(kSamplerTicksCapacity);
  WebAiObservations web;
  SharedAiSessions sessions;
  TodayCounters today;

  ASSERT_TRUE(web.try_send(ext("dropped", 10, SessionState::Working)));
  ASSERT_TRUE(ticks.try_send(std::nullopt));  // tracking off: the waiting extension sighting goes
  auto thread = spawn_thread("ai-probes", kStack2MiB, false, [&] {
    run_ai_probes(ticks, web, sessions, today, std::move(probes), processes.share());
  });
  ASSERT_TRUE(thread.has_value());
  while (ticks.size() != 0) std::this_thread::yield();
  while (web.size() != 0) std::this_thread::yield();

  ASSERT_TRUE(web.try_send(ext("kept", 10, SessionState::Working)));
  SamplerTick tick;
  tick.at_ns = kT0;
  ASSERT_TRUE(ticks.try_send(tick));
  ticks.close();
  thread->join();

  auto locked = sessions.lock();
  ASSERT_EQ(locked->size(), 2u);  // flushed however recently seen
  std::set<std::string> ids;
  for (const auto& r : *locked) {
    ids.insert(r.external_id);
    EXPECT_EQ(r.start, r.end);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"live-r1772443800", "kept-r1772443800"}));
  EXPECT_EQ(script->scan_calls, 1);
}

TEST(Registry, TenProbesInOrder) {
  ProbeContext context;
  context.env = [](const std::string&) { return std::nullopt; };
  ProbeList probes = build_probes(context);
  std::vector<std::string> names;
  for (const auto& p : probes) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"claude-code", "cursor", "codex", "opencode", "copilot",
                                             "claude-desktop", "windsurf", "aider", "gemini-cli", "ollama"}));
}

}  // namespace
}  // namespace vantrel
