// The segment builder, the segments buffer and the segment's JSON form.
#include "capture/segment_builder.h"

#include <gtest/gtest.h>

#include "core/time_format.h"
#include "support/temp_home.h"

namespace vantrel {
using testing::read_file;
using testing::TempHome;

namespace {

constexpr int64_t kBase = 1772906400;  // 2026-03-07T18:00:00Z

int64_t at(int64_t secs, int64_t extra_ns = 0) { return (kBase + secs) * 1'000'000'000 + extra_ns; }
std::string text_at(int64_t secs) { return rfc3339_from_ns(at(secs)); }

ActivitySample app(std::string name, std::optional<uint64_t> idle = 0) {
  ActivitySample s;
  s.app_name = std::move(name);
  s.idle_sec = idle;
  return s;
}

ActivitySample browser(std::optional<std::string> host, std::optional<std::string> path = std::nullopt) {
  ActivitySample s = app("Firefox");
  s.url_host = std::move(host);
  s.url_path = std::move(path);
  return s;
}

// Drives a builder started at kBase through (second, sample) ticks and
// collects what comes out.
struct Builder {
  OpenSegment open{at(0)};
  std::vector<Segment> out;
  void tick(int64_t secs, const std::optional<ActivitySample>& s, int64_t extra_ns = 0) {
    if (auto seg = coalesce_sample(open, s, at(secs, extra_ns))) out.push_back(*seg);
  }
};

Segment record(std::string start, std::string app_name = "Code") {
  Segment s;
  s.start = std::move(start);
  s.end = "2026-03-07T18:00:01+00:00";
  s.app_name = std::move(app_name);
  return s;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(SegmentBuilder, FirstSampleOpensUncreditedAndSwitchClosesAtThisTick) {
  Builder r;
  r.tick(0, app("Code", 2));  // its own reading is not credited
  r.tick(1, app("Code", 2));
  r.tick(2, app("Terminal", 1));  // credited to the closing Code segment
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].start, text_at(0));
  EXPECT_EQ(r.out[0].end, text_at(2));
  EXPECT_EQ(r.out[0].app_name, "Code");
  EXPECT_EQ(r.out[0].active_sec, std::optional<uint64_t>(2));
  EXPECT_EQ(r.out[0].idle_sec, 0u);
  r.tick(3, std::nullopt);  // tick without a sample closes the new one at once
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[1].start, text_at(2));
  EXPECT_EQ(r.out[1].end, text_at(3));
  EXPECT_FALSE(r.out[1].active_sec);  // nothing was credited to it
  EXPECT_FALSE(r.open.current);
}

TEST(SegmentBuilder, GapsOfMoreThanSixtySecondsClose) {
  Builder r;
  r.tick(0, app("Code"));
  r.tick(10, app("Code"));
  r.tick(70, app("Code"));  // exactly 60 s: continues
  EXPECT_TRUE(r.out.empty());
  r.tick(131, app("Code"));  // 61 s: closed at the previous call
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].end, text_at(70));
  EXPECT_EQ(r.out[0].active_sec, std::optional<uint64_t>(2));
  EXPECT_EQ(r.open.current->start_ns, at(131));

  r.tick(300, std::nullopt);  // the machine slept right after the opening sample
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[1].start, text_at(131));
  EXPECT_EQ(r.out[1].end, text_at(132));
}

TEST(SegmentBuilder, BrowserHostsMatchLooselyAndKeepLatestFields) {
  Builder r;
  r.tick(0, browser("example.com", "/a"));
  ActivitySample no_host = browser(std::nullopt);
  no_host.window_title = "Title";
  r.tick(1, no_host);
  r.tick(2, browser("EXAMPLE.com"));  // same host by ASCII case; path becomes absent
  EXPECT_TRUE(r.out.empty());
  r.tick(3, browser("other.org", "/b"));
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].url_host, std::optional<std::string>("EXAMPLE.com"));
  EXPECT_FALSE(r.out[0].url_path);
  EXPECT_EQ(r.out[0].window_title, std::optional<std::string>("Title"));
  EXPECT_EQ(r.open.current->sample.url_path, std::optional<std::string>("/b"));
}

TEST(SegmentBuilder, TwelveHourSegmentsCloseAndTouch) {
  Builder r;
  r.tick(0, app("Code"));
  for (int64_t t = 60; t <= 43200; t += 60) r.tick(t, app("Code"));
  EXPECT_TRUE(r.out.empty());
  r.tick(43201, app("Code"));
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].end, text_at(43201));
  EXPECT_EQ(r.open.current->start_ns, at(43201));
}

TEST(SegmentBuilder, IdleStretchesAddTheirGrowthOnceWithinTheAge) {
  Builder r;
  r.tick(0, app("Code", 0));
  r.tick(1, app("Code", 130));  // capped by the segment's age: 1
  r.tick(60, app("Code", 0));   // ends the stretch; one active second each
  r.tick(120, app("Code", 0));
  r.tick(150, app("Code", 0));
  r.tick(151, app("Code", 130));  // a new stretch: 130
  r.tick(152, app("Code", 131));  // + 1
  r.tick(153, app("Code", 132));  // + 1
  r.tick(154, app("Code", 132));  // nothing new
  r.tick(155, app("Code", 3));    // resets the stretch, one active second
  r.tick(156, std::nullopt);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].idle_sec, 1u + 132u);
  EXPECT_EQ(r.out[0].active_sec, std::optional<uint64_t>(4));
}

TEST(SegmentBuilder, ActiveSecondsOnlyWithIdleReadings) {
  Builder mid;
  mid.tick(0, app("Code", 5));
  mid.tick(1, app("Code", 119));
  mid.tick(2, std::nullopt);
  ASSERT_EQ(mid.out.size(), 1u);
  EXPECT_EQ(mid.out[0].active_sec, std::optional<uint64_t>(0));
  EXPECT_EQ(mid.out[0].idle_sec, 0u);

  Builder none;
  ActivitySample idle_flag = app("Code", std::nullopt);
  none.tick(0, idle_flag);
  idle_flag.idle = true;
  none.tick(1, idle_flag);
  none.tick(2, std::nullopt);
  ASSERT_EQ(none.out.size(), 1u);
  EXPECT_FALSE(none.out[0].active_sec);
  EXPECT_EQ(none.out[0].idle_sec, 1u);
  EXPECT_EQ(dump_json(segment_to_json(none.out[0])).find("activeSec"), std::string::npos);
}

TEST(SegmentBuilder, ClockGoingBackDiscardsTheSegment) {
  Builder r;
  r.tick(10, app("Code"));
  r.tick(5, app("Other"));
  EXPECT_TRUE(r.out.empty());
  r.tick(5, app("Third"), 1);  // one nanosecond after its start is enough
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].app_name, "Other");
  EXPECT_EQ(r.out[0].end, "2026-03-07T18:00:05.000000001+00:00");
}

TEST(SegmentClose, CutsByCharactersAndMakesTextsValid) {
  CurrentSegment seg;
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\u00e9";  // two bytes each
  seg.sample.app_name = name;
  seg.sample.window_title = std::string(1500, 't');
  seg.sample.url_host = std::string(300, 'h');
  seg.sample.url_path = std::string(1100, 'p');
  seg.sample.ocr_text = std::string("screen \xff text");
  seg.sample.project_hint = std::string(2000, 'x');
  seg.start_ns = at(0);
  const Segment s = close_segment(seg, at(1, 123'000'000));
  EXPECT_EQ(s.start, "2026-03-07T18:00:00+00:00");
  EXPECT_EQ(s.end, "2026-03-07T18:00:01.123+00:00");
  EXPECT_EQ(s.app_name.size(), 512u);
  EXPECT_EQ(s.window_title->size(), 1024u);
  EXPECT_EQ(s.url_host->size(), 256u);
  EXPECT_EQ(s.url_path->size(), 1024u);
  EXPECT_EQ(s.project_hint->size(), 2000u);
  EXPECT_EQ(*s.ocr_text, "screen \xEF\xBF\xBD text");
  EXPECT_FALSE(s.screenshot_key);
}

TEST(SegmentBuffer, RecordCapDropsOldestAndLogsTheCount) {
  TempHome home;
  SharedSegments buffer;
  {
    auto b = buffer.lock();
    for (int i = 0; i < 10000; ++i) b->push_back(record("s" + std::to_string(i)));
  }
  push_segment(buffer, record("s0"));  // replaces, drops nothing
  EXPECT_EQ(buffer.lock()->size(), 10000u);
  EXPECT_EQ(read_file(home.data_dir() / "agent.log"), "");

  push_segment(buffer, record("new"));
  EXPECT_EQ(buffer.lock()->front().start, "s1");
  {
    auto b = buffer.lock();  // a failed upload put records back beyond the cap
    for (int i = 0; i < 2000; ++i) b->push_front(record("back" + std::to_string(i)));
  }
  push_segment(buffer, record("newer"));
  {
    auto b = buffer.lock();
    EXPECT_EQ(b->size(), 10000u);
    EXPECT_EQ(b->back().start, "newer");
    EXPECT_EQ(b->front().start, "s2");
  }
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_EQ(count_of(log, "buffer cap hit: dropped 1 oldest segments\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "buffer cap hit: dropped 2001 oldest segments\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "\n"), 2u);
}

TEST(SegmentBuffer, SameStartAndAppReplacesInPlace) {
  TempHome home;
  SharedSegments buffer;
  push_segment(buffer, record("a"));
  push_segment(buffer, record("a", "Other"));
  Segment later = record("a");
  later.end = "later";
  push_segment(buffer, later);
  auto b = buffer.lock();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0], later);
  EXPECT_EQ((*b)[1].app_name, "Other");
}

TEST(SegmentBuffer, OnScreenTextBudget) {
  TempHome home;
  SharedSegments buffer;
  Segment no_text = record("0");
  Segment first = record("1");
  first.ocr_text = std::string(4194304, 'a');
  Segment second = record("2");
  second.ocr_text = std::string(4194304, 'b');
  push_segment(buffer, no_text);
  push_segment(buffer, first);
  push_segment(buffer, second);  // exactly 8 MiB: kept
  EXPECT_EQ(read_file(home.data_dir() / "agent.log"), "");

  Segment third = record("3");
  third.ocr_text = "c";
  push_segment(buffer, third);
  {
    auto b = buffer.lock();
    EXPECT_FALSE((*b)[1].ocr_text);
    EXPECT_TRUE((*b)[2].ocr_text);
    EXPECT_EQ((*b)[3].ocr_text, std::optional<std::string>("c"));
  }
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_EQ(count_of(log, " OCR buffer cap hit: dropped on-screen text from 1 oldest segments\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "\n"), 1u);
}

TEST(SegmentWire, KeyOrderAbsentKeysLeftOut) {
  Segment s = record("2026-03-07T18:00:00+00:00");
  EXPECT_EQ(dump_json(segment_to_json(s)),
            R"({"start":"2026-03-07T18:00:00+00:00","end":"2026-03-07T18:00:01+00:00","appName":"Code","idleSec":0})");
  s.window_title = "w";
  s.url_host = "h";
  s.url_path = "/p";
  s.idle_sec = 3;
  s.active_sec = 4;
  s.project_hint = "proj";
  s.ocr_text = "line\n\"two\"";
  s.screenshot_key = "k";
  ojson obj = ojson::object();
  write_segments(obj, std::vector<Segment>{s});
  EXPECT_EQ(dump_json(obj),
            R"({"segments":[{"start":"2026-03-07T18:00:00+00:00","end":"2026-03-07T18:00:01+00:00","appName":"Code",)"
            R"("windowTitle":"w","urlHost":"h","urlPath":"/p","idleSec":3,"activeSec":4,"projectHint":"proj",)"
            R"("ocrText":"line\n\"two\"","screenshotKey":"k"}]})");
  auto back = deserialize_segment(*parse_json_strict(dump_json(segment_to_json(s))));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SegmentRead, AcceptedForms) {
  auto obj = deserialize_segment(*parse_json_strict(
      R"({"idleSec":1,"appName":"A","end":"e","start":"s","activeSec":null,"ocrText":null,"other":{}})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_FALSE(obj->active_sec);
  EXPECT_FALSE(obj->ocr_text);
  EXPECT_EQ(obj->idle_sec, 1u);
  auto arr = deserialize_segment(*parse_json_strict(R"(["s","e","A","t",null,null,2,1,null,"o",null])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->window_title, std::optional<std::string>("t"));
  EXPECT_EQ(arr->active_sec, std::optional<uint64_t>(1));
  EXPECT_EQ(arr->ocr_text, std::optional<std::string>("o"));
}

TEST(SegmentRead, ErrorsTable) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"start":"s","end":"e","appName":"A"})", "missing field `idleSec`"},
      {R"({"end":"e","appName":"A","idleSec":0})", "missing field `start`"},
      {R"({"start":"s","start":"t","end":"e","appName":"A","idleSec":0})", "duplicate field `start`"},
      {R"({"start":"s","end":"e","appName":"A","idleSec":0,"ocrText":"a","ocrText":null})", "duplicate field `ocrText`"},
      {R"({"start":"s","end":"e","appName":"A","idleSec":-1})", "invalid value"},
      {R"({"start":"s","end":"e","appName":"A","idleSec":"1"})", "invalid type"},
      {R"({"start":"s","end":"e","appName":7,"idleSec":1})", "invalid type"},
      {R"({"start":"s","end":"e","appName":"A","idleSec":1,"activeSec":2.5})", "invalid type"},
      {R"(["s","e","A",null,null,null,0])", "invalid length 7, expected struct Segment with 11 elements"},
      {R"(["s","e","A",null,null,null,0,null,null,null,null,null])", "struct Segment with 11 elements"},
      {R"(true)", "invalid type"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = deserialize_segment(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
  EXPECT_FALSE(parse_json_strict(R"({"start":"s","end":"e","appName":"A","idleSec":0}])"));
}

}  // namespace vantrel
