// The widget's ring as the page describes it to the shell: what is read,
// what is refused, and which frame shows when.
#include "shell/widget_ring.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// The dot's ring as the page sends it: three frames of a 2.8 s loop.
std::string ring_json(const std::string& replace_from = "", const std::string& with = "") {
  std::string text =
      R"({"cx":32,"cy":32,"radius":20,"width":2,"color":[143,214,146,0.75],"period":2800,)"
      R"("frames":[{"at":0,"scale":1,"opacity":1},{"at":40,"scale":1.05,"opacity":0.857},)"
      R"({"at":1200,"scale":1.35,"opacity":0}]})";
  if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), with);
  return text;
}

TEST(WidgetRing, ReadsTheDescriptionAndNullAsNoRing) {
  auto ring = read_widget_ring(ring_json());
  ASSERT_TRUE(ring) << ring.error();
  ASSERT_TRUE(ring->has_value());
  const WidgetRing& r = **ring;
  EXPECT_EQ(r.cx, 32);
  EXPECT_EQ(r.radius, 20);
  EXPECT_EQ(r.width, 2);
  EXPECT_EQ(r.green, 214);
  EXPECT_EQ(r.alpha, 0.75);
  EXPECT_EQ(r.period_ms, 2800);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[1].at_ms, 40);
  EXPECT_EQ(r.frames[1].scale, 1.05);
  EXPECT_EQ(r.frames[1].opacity, 0.857);

  auto none = read_widget_ring("null");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST(WidgetRing, RefusesWhatItCantDraw) {
  const std::string texts[] = {
      "",
      "not json",
      "[]",
      "3",
      R"({"cx":32})",
      ring_json(R"("cx":32,)", ""),
      ring_json(R"("cx":32)", R"("cx":"32")"),
      ring_json(R"("radius":20)", R"("radius":0)"),
      ring_json(R"("width":2)", R"("width":21)"),  // wider than the ring
      ring_json(R"("period":2800)", R"("period":1e400)"),
      ring_json(R"("period":2800)", R"("period":50)"),
      ring_json("[143,214,146,0.75]", "[143,214,146]"),
      ring_json("[143,214,146,0.75]", "[143,300,146,0.75]"),
      ring_json("[143,214,146,0.75]", "[143,214,146,1.5]"),
      ring_json("[143,214,146,0.75]", R"("green")"),
      ring_json(R"([{"at":0,"scale":1,"opacity":1},)", "[{\"at\":0,\"scale\":1,\"opacity\":1},7,"),
      ring_json(R"({"at":0,"scale":1,"opacity":1})", R"({"at":10,"scale":1,"opacity":1})"),  // not from 0
      ring_json(R"("at":1200)", R"("at":40)"),                                                  // not rising
      ring_json(R"("at":1200)", R"("at":2800)"),                                                // past the period
      ring_json(R"("opacity":0})", R"("opacity":-1})"),
      ring_json(R"("scale":1.35,)", ""),
  };
  for (const std::string& text : texts) {
    auto ring = read_widget_ring(text);
    EXPECT_FALSE(ring) << text;
  }
  std::string many = R"({"cx":32,"cy":32,"radius":20,"width":2,"color":[0,0,0,1],"period":2800,"frames":[)";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string(R"({"at":)") + std::to_string(i) + R"(,"scale":1,"opacity":1})";
  EXPECT_FALSE(read_widget_ring(many + "]}"));
}

TEST(WidgetRing, FrameAtAPhaseAndTheWaitForTheNext) {
  const WidgetRing ring = **read_widget_ring(ring_json());
  struct Case {
    double phase;
    size_t frame;
    double wait;
  };
  const Case cases[] = {{0, 0, 40},      {39.5, 0, 0.5},  {40, 1, 1160},
                        {600, 1, 600},   {1200, 2, 1600}, {2799, 2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ring_frame_at(ring, c.phase), c.frame) << c.phase;
    EXPECT_DOUBLE_EQ(ring_wait_ms(ring, c.phase), c.wait) << c.phase;
  }
}

}  // namespace
}  // namespace vantrel
