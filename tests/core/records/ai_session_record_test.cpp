// The AI-session record: wire form, strict reader and the bounded buffer.
#include "core/records/ai_session_record.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace vantrel {
using testing::read_file;
using testing::TempHome;

namespace {

AiSessionOut minimal(std::string id = "abc-r1700000000") {
  AiSessionOut r;
  r.tool = "claude-code";
  r.start = "2026-03-07T10:00:00+00:00";
  r.end = "2026-03-07T10:05:00.123+00:00";
  r.working_sec = 120;
  r.waiting_sec = 30;
  r.stalled_sec = 10;
  r.source = "probe";
  r.external_id = std::move(id);
  return r;
}

std::string wire(const AiSessionOut& r) { return dump_json(ai_session_to_json(r)); }

Result<AiSessionOut> read(const std::string& text) {
  auto v = parse_json_strict(text);
  if (!v) return fail(v.error());
  return deserialize_ai_session_out(*v);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(AiSessionWire, MinimalRecordHasEightKeysInOrder) {
  EXPECT_EQ(wire(minimal()),
            R"({"tool":"claude-code","start":"2026-03-07T10:00:00+00:00","end":"2026-03-07T10:05:00.123+00:00",)"
            R"("workingSec":120,"waitingSec":30,"stalledSec":10,"source":"probe","externalId":"abc-r1700000000"})");
}

TEST(AiSessionWire, FullRecordKeepsKeyOrderAndShortestCost) {
  AiSessionOut r = minimal();
  r.project_path = "/home/u/proj";
  r.model = "opus";
  r.tokens = 1234;
  r.cost_usd = 0.1;
  r.title = "Fix \"bug\"";
  EXPECT_EQ(wire(r),
            R"({"tool":"claude-code","start":"2026-03-07T10:00:00+00:00","end":"2026-03-07T10:05:00.123+00:00",)"
            R"("workingSec":120,"waitingSec":30,"stalledSec":10,"source":"probe","externalId":"abc-r1700000000",)"
            R"("projectPath":"/home/u/proj","model":"opus","tokens":1234,"costUsd":0.1,"title":"Fix \"bug\""})");
}

TEST(AiSessionWire, HeldValuesAreWrittenAsHeld) {
  AiSessionOut r = minimal();
  r.tokens = 0;  // read back from a file that held 0
  r.cost_usd = std::numeric_limits<double>::quiet_NaN();
  const std::string text = wire(r);
  EXPECT_NE(text.find(R"("tokens":0,"costUsd":null})"), std::string::npos) << text;
}

TEST(AiSessionWire, InvalidUtf8NeverBreaksTheWriter) {
  AiSessionOut r = minimal();
  r.title = std::string("bad \xff\xfe title");
  const std::string text = wire(r);
  EXPECT_NE(text.find("\"title\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD title\""), std::string::npos) << text;
}

TEST(AiSessionWire, WriteListUnderKey) {
  ojson obj = ojson::object();
  write_ai_sessions(obj, "ai_sessions", std::vector<AiSessionOut>{});
  write_ai_sessions(obj, "aiSessions", AiSessionBuffer{minimal("a"), minimal("b")});
  const std::string text = dump_json(obj);
  EXPECT_EQ(text.rfind(R"({"ai_sessions":[],"aiSessions":[{"tool")", 0), 0u) << text;
  EXPECT_LT(text.find(R"("externalId":"a")"), text.find(R"("externalId":"b")"));
}

TEST(AiSessionRead, RoundTripsWhatTheWriterWrote) {
  AiSessionOut r = minimal();
  r.project_path = "/p";
  r.model = "m";
  r.tokens = 0;
  r.cost_usd = 1.25;
  r.title = "t\u00e9";
  auto back = read(wire(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(wire(*back), wire(r));
}

TEST(AiSessionRead, ObjectInAnyOrderNullsAbsentUnknownSkipped) {
  auto r = read(R"({"externalId":"x","source":"screen","stalledSec":0,"waitingSec":0,"workingSec":5,)"
                R"("end":"e","start":"s","tool":"cursor","tokens":null,"model":null,"extra":[1,2]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "cursor");
  EXPECT_EQ(r->working_sec, 5u);
  EXPECT_FALSE(r->tokens);
  EXPECT_FALSE(r->model);
}

TEST(AiSessionRead, ArrayOfThirteenValues) {
  auto r = read(R"(["codex","s","e",1,2,3,"probe","id",null,"gpt",7,0.5,null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "codex");
  EXPECT_EQ(r->stalled_sec, 3u);
  EXPECT_EQ(r->model, std::optional<std::string>("gpt"));
  EXPECT_EQ(r->tokens, std::optional<uint64_t>(7));
  EXPECT_EQ(r->cost_usd, std::optional<double>(0.5));
  EXPECT_FALSE(r->project_path);
}

TEST(AiSessionRead, ErrorsTable) {
  const std::string base = R"("tool":"t","start":"s","end":"e","waitingSec":0,"stalledSec":0,"source":"probe","externalId":"x")";
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"{" + base + "}", "missing field `workingSec`"},
      {R"({"tool":"t","tool":"u",)" + base.substr(11) + R"(,"workingSec":1})", "duplicate field `tool`"},
      {"{" + base + R"(,"workingSec":1,"title":"a","title":"b"})", "duplicate field `title`"},
      {"{" + base + R"(,"workingSec":-1})", "invalid value"},
      {"{" + base + R"(,"workingSec":1.5})", "invalid type"},
      {"{" + base + R"(,"workingSec":"1"})", "invalid type"},
      {"{" + base + R"(,"workingSec":1,"tokens":-3})", "invalid value"},
      {"{" + base + R"(,"workingSec":1,"costUsd":"1"})", "invalid type"},
      {"{" + base + R"(,"workingSec":1,"model":5})", "invalid type"},
      {R"(["t","s","e",1,2,3,"probe","x"])", "invalid length 8, expected struct AiSessionOut with 13 elements"},
      {R"(["t","s","e",1,2,3,"probe","x",null,null,null,null,null,null])", "struct AiSessionOut with 13 elements"},
      {R"("a string")", "invalid type"},
      {"{" + base + R"(,"workingSec":1} x)", ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(AiSessionBufferCap, DropsOldestAndLogsOnlyWhenOver) {
  TempHome home;
  SharedAiSessions buffer;
  {
    auto b = buffer.lock();
    for (int i = 0; i < 9999; ++i) b->push_back(minimal("old-" + std::to_string(i)));
  }
  push_ai_sessions(buffer, {});
  std::vector<AiSessionOut> one{minimal("first-new")};
  push_ai_sessions(buffer, one);  // exactly at the cap
  EXPECT_EQ(read_file(home.data_dir() / "agent.log"), "");

  std::vector<AiSessionOut> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(minimal("new-" + std::to_string(i)));
  push_ai_sessions(buffer, fresh);
  {
    auto b = buffer.lock();
    ASSERT_EQ(b->size(), kAiSessionBufferCap);
    EXPECT_EQ(b->front().external_id, "old-5");
    EXPECT_EQ(b->back().external_id, "new-4");
    EXPECT_EQ((*b)[kAiSessionBufferCap - 6].external_id, "first-new");
  }
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_EQ(count_of(log, "buffer cap hit: dropped 5 oldest AI sessions\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "\n"), 1u);
}

}  // namespace vantrel
