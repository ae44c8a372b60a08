// Streamed record text against the dump of one tree of the whole list.
#include "core/record_stream.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/records/segment.h"
#include "core/records/ai_session_record.h"

namespace vantrel {
namespace {

AiSessionOut session(std::string id) {
  AiSessionOut a;
  a.tool = "claude-code";
  a.start = "2026-03-07T18:00:00+00:00";
  a.end = "2026-03-07T18:10:00+00:00";
  a.working_sec = 60;
  a.source = "probe";
  a.external_id = std::move(id);
  return a;
}

// Records whose texts need escaping, repair or a special number form.
std::vector<AiSessionOut> awkward_sessions() {
  std::vector<AiSessionOut> out;
  out.push_back(session("plain"));
  AiSessionOut full = session("quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " end");
  full.project_path = "/home/dev/проект/日本";
  full.model = "model\x01\x1f";
  full.tokens = std::numeric_limits<uint64_t>::max();
  full.cost_usd = 0.1 + 0.2;
  full.title = "emoji 😀 and U+2028 \u2028";
  out.push_back(full);
  AiSessionOut broken = session("invalid \xff\xfe utf-8 \xc3");
  broken.cost_usd = std::nan("");
  broken.title = "\xed\xa0\x80 surrogate";
  out.push_back(broken);
  AiSessionOut infinite = session("inf");
  infinite.cost_usd = -std::numeric_limits<double>::infinity();
  infinite.tokens = 0;
  out.push_back(infinite);
  return out;
}

template <class List, class ToJson>
std::string tree_dump(const List& records, size_t from, size_t to, ToJson to_json) {
  ojson list = ojson::array();
  for (size_t i = from; i < to && i < records.size(); ++i) list.push_back(to_json(records[i]));
  ojson obj = ojson::object();
  obj["status"] = 422L;
  obj["list"] = std::move(list);
  return dump_json(obj);
}

template <class List, class ToJson>
std::string streamed(const List& records, size_t from, size_t to, ToJson to_json) {
  return json_text([&](JsonSink& sink) {
    sink.raw("{");
    sink.key("status");
    sink.value(ojson(422L));
    sink.raw(",");
    sink.key("list");
    write_json_array(sink, records, from, to, to_json);
    sink.raw("}");
  });
}

TEST(RecordStream, SameBytesAsOneTreeForEveryRange) {
  const auto sessions = awkward_sessions();
  Segment seg;
  seg.start = "2026-03-07T18:00:00+00:00";
  seg.end = "2026-03-07T18:00:05+00:00";
  seg.app_name = "Code \"quoted\" \xff";
  seg.window_title = "line\nbreak";
  seg.active_sec = 4;
  const std::vector<Segment> segments(3, seg);

  struct Range {
    size_t from, to;
  };
  for (const Range r : {Range{0, 0}, Range{0, 1}, Range{0, 4}, Range{1, 3}, Range{2, 100}, Range{9, 12}}) {
    SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.to));
    const std::string text = streamed(sessions, r.from, r.to, ai_session_to_json);
    EXPECT_EQ(text, tree_dump(sessions, r.from, r.to, ai_session_to_json));
    // Sized exactly up front: no regrowth, no slack (beyond the short
    // string's own doubling).
    if (text.size() > 2 * std::string().capacity()) {
      EXPECT_EQ(text.capacity(), text.size());
    }
    EXPECT_EQ(streamed(segments, r.from, r.to, segment_to_json), tree_dump(segments, r.from, r.to, segment_to_json));
  }
  const AiSessionBuffer buffer(sessions.begin(), sessions.end());
  EXPECT_EQ(streamed(buffer, 0, 4, ai_session_to_json), tree_dump(sessions, 0, 4, ai_session_to_json));
}

}  // namespace
}  // namespace vantrel
