// The widget's looping motions as the page describes them to the shell:
// what is read, what is refused, and which frame shows when.
#include "shell/widget_motion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// The dot's ring as the page sends it: three frames of a 2.8 s loop.
std::string ring_json(const std::string& replace_from = "", const std::string& with = "") {
  std::string text =
      R"({"name":"ring","motion":{"shape":"ring","cx":32,"cy":32,"color":[143,214,146,0.75],"period":2800,)"
      R"("frames":[{"at":0,"radius":20,"width":2,"opacity":1},{"at":40,"radius":21,"width":2.1,"opacity":0.857},)"
      R"({"at":1200,"radius":27,"width":2.7,"opacity":0}]}})";
  if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), with);
  return text;
}

// The breathing wave bar, half-way through its period when handed over.
const char* kBar =
    R"({"name":"breath","motion":{"shape":"bar","left":280,"bottom":53,"width":3,"corner":1.5,)"
    R"("color":[17,17,17,0.55],"period":1600,"phase":800,"frames":[{"at":0,"height":20,"opacity":1},)"
    R"({"at":400,"height":14,"opacity":1}]}})";

TEST(WidgetMotion, ReadsRingsBarsAndNullAsNoMotion) {
  auto ring = read_motion_message(ring_json());
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(ring->name, "ring");
  ASSERT_TRUE(ring->motion);
  const WidgetMotion& r = *ring->motion;
  EXPECT_EQ(r.shape, MotionShape::ring);
  EXPECT_EQ(r.cx, 32);
  EXPECT_EQ(r.green, 214);
  EXPECT_EQ(r.alpha, 0.75);
  EXPECT_EQ(r.period_ms, 2800);
  EXPECT_EQ(r.phase_ms, 0);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[1].at_ms, 40);
  EXPECT_EQ(r.frames[1].radius, 21);
  EXPECT_EQ(r.frames[1].width, 2.1);
  EXPECT_EQ(r.frames[1].opacity, 0.857);

  auto bar = read_motion_message(kBar);
  ASSERT_TRUE(bar) << bar.error();
  ASSERT_TRUE(bar->motion);
  EXPECT_EQ(bar->motion->shape, MotionShape::bar);
  EXPECT_EQ(bar->motion->left, 280);
  EXPECT_EQ(bar->motion->bottom, 53);
  EXPECT_EQ(bar->motion->bar_width, 3);
  EXPECT_EQ(bar->motion->corner, 1.5);
  EXPECT_EQ(bar->motion->phase_ms, 800);
  EXPECT_EQ(bar->motion->frames[1].height, 14);

  auto none = read_motion_message(R"({"name":"pulse","motion":null})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->name, "pulse");
  EXPECT_FALSE(none->motion);
}

TEST(WidgetMotion, RefusesWhatItCantDraw) {
  const std::string texts[] = {
      "",
      "not json",
      "null",
      R"({"motion":null})",
      R"({"name":"Ring","motion":null})",
      R"({"name":"a-name-far-too-long","motion":null})",
      R"({"name":"ring"})",
      ring_json(R"("shape":"ring")", R"("shape":"star")"),
      ring_json(R"("cx":32,)", ""),
      ring_json(R"("cx":32)", R"("cx":"32")"),
      ring_json(R"("period":2800)", R"("period":1e400)"),
      ring_json(R"("period":2800)", R"("period":50)"),
      ring_json(R"("period":2800)", R"("period":2800,"phase":2800)"),
      ring_json("[143,214,146,0.75]", "[143,214,146]"),
      ring_json("[143,214,146,0.75]", "[143,300,146,0.75]"),
      ring_json("[143,214,146,0.75]", "[143,214,146,1.5]"),
      ring_json("[143,214,146,0.75]", R"("green")"),
      ring_json(R"("frames":[)", R"("frames":[7,)"),
      ring_json(R"("frames":[{"at":0,"radius":20,"width":2,"opacity":1},{"at":40,"radius":21,"width":2.1,"opacity":0.857},{"at":1200,"radius":27,"width":2.7,"opacity":0}])",
                R"("frames":[])"),
      ring_json(R"({"at":0,"radius":20)", R"({"at":10,"radius":20)"),  // not from 0
      ring_json(R"("at":1200)", R"("at":40)"),                          // not rising
      ring_json(R"("at":1200)", R"("at":2800)"),                        // past the period
      ring_json(R"("radius":20,"width":2)", R"("radius":2,"width":20)"),  // wider than the ring
      ring_json(R"("opacity":0})", R"("opacity":-1})"),
      ring_json(R"("radius":27,)", ""),
      std::string(kBar).replace(std::string(kBar).find(R"("corner":1.5,)"), 13, ""),
  };
  for (const std::string& text : texts) EXPECT_FALSE(read_motion_message(text)) << text;

  std::string many = R"({"name":"ring","motion":{"shape":"ring","cx":32,"cy":32,"color":[0,0,0,1],"period":2800,"frames":[)";
  for (int i = 0; i < 65; ++i)
    many += (i ? "," : "") + std::string(R"({"at":)") + std::to_string(i) + R"(,"radius":20,"width":2,"opacity":1})";
  EXPECT_FALSE(read_motion_message(many + "]}}"));
}

TEST(WidgetMotion, FrameAtAPhaseAndTheWaitForTheNext) {
  const WidgetMotion ring = *read_motion_message(ring_json())->motion;
  struct Case {
    double phase;
    size_t frame;
    double wait;
  };
  const Case cases[] = {{0, 0, 40}, {39.5, 0, 0.5}, {40, 1, 1160}, {600, 1, 600}, {1200, 2, 1600}, {2799, 2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(motion_frame_at(ring, c.phase), c.frame) << c.phase;
    EXPECT_DOUBLE_EQ(motion_wait_ms(ring, c.phase), c.wait) << c.phase;
  }
}

// The box drawn again as a motion moves on holds its largest frame and the
// pixel its anti-aliased edge touches on each side.
TEST(WidgetMotion, BoundsHoldEveryFrameAndTheEdge) {
  const WidgetMotion ring = *read_motion_message(ring_json())->motion;  // radius up to 27 around 32, 32
  const MotionBounds r = motion_bounds(ring);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{4, 4, 56, 56}));
  const WidgetMotion bar = *read_motion_message(kBar)->motion;  // x 280..283, up to 20 tall on 53
  const MotionBounds b = motion_bounds(bar);
  EXPECT_EQ((std::vector<int>{b.x, b.y, b.width, b.height}), (std::vector<int>{279, 32, 5, 22}));
  // Fractional places round outwards.
  const WidgetMotion odd = *read_motion_message(ring_json("\"cx\":32", "\"cx\":32.5"))->motion;
  const MotionBounds o = motion_bounds(odd);
  EXPECT_EQ((std::vector<int>{o.x, o.width}), (std::vector<int>{4, 57}));
}

}  // namespace
}  // namespace vantrel
