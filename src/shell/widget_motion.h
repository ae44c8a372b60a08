// The widget's looping motions as the shell draws them over the widget's
// page: the dot's ring, the bar's breathing wave bar, the panel's pulsing
// chip. The page describes each once (where it is, its colour, and the few
// frames of its loop: when each starts and how the shape looks then) and
// the shell plays it without the page drawing a frame.
//
// A frame of the page costs milliseconds of CPU across the program and its
// web processes, most of it WebKit's fixed cost of handing a frame on; the
// shell draws the same shapes in a fraction of that, and they loop all day.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantrel {

enum class MotionShape {
  ring,  // a circle's border: `radius` outside, `width` inwards
  bar,   // a filled bar with rounded corners, standing on `bottom`
};

struct MotionFrame {
  double at_ms = 0;  // from the start of the period
  // ring: the outer radius and the border's width; bar: its height.
  double radius = 0, width = 0, height = 0;
  double opacity = 1;  // times the colour's alpha
};

struct WidgetMotion {
  MotionShape shape = MotionShape::ring;
  // In the window's logical pixels. ring: the centre; bar: the left edge,
  // the bottom, the width and the corners' radius.
  double cx = 0, cy = 0;
  double left = 0, bottom = 0, bar_width = 0, corner = 0;
  // 0..255 each, alpha 0..1.
  double red = 0, green = 0, blue = 0, alpha = 0;
  double period_ms = 0;
  // Where in its period the loop is when it is handed over (a motion the
  // page ran itself until then goes on from there).
  double phase_ms = 0;
  // At least one, the first at 0, each later than the one before, all
  // inside the period.
  std::vector<MotionFrame> frames;
};

// One message of the page: {"name": a short name, "motion": null (no such
// motion any more) or the description}, JSON text.
struct MotionMessage {
  std::string name;
  std::optional<WidgetMotion> motion;
};

// Reads one message; fails, naming the fault, for anything else.
//   ring: {"shape": "ring", cx, cy, color: [r, g, b, a], period, phase?,
//          frames: [{at, radius, width, opacity}]}
//   bar:  {"shape": "bar", left, bottom, width, corner, color, period,
//          phase?, frames: [{at, height, opacity}]}
Result<MotionMessage> read_motion_message(const std::string& json);

// The frame shown `phase_ms` into the period (0 <= phase < period).
size_t motion_frame_at(const WidgetMotion& motion, double phase_ms);
// How long after `phase_ms` the next frame starts (the first frame of the
// next period after the last one).
double motion_wait_ms(const WidgetMotion& motion, double phase_ms);

// The box, in the window's whole pixels, that holds every frame of the
// motion with its anti-aliased edge: what has to be drawn again when it
// moves on.
struct MotionBounds {
  int x = 0, y = 0, width = 0, height = 0;
};
MotionBounds motion_bounds(const WidgetMotion& motion);

}  // namespace vantrel
