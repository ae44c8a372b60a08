// The dot's ring as the shell draws it over the widget's page: a circle
// stroke that the page describes once (where, how wide, what colour, and the
// few frames of its loop: when each starts, how much it is scaled and how
// opaque it is) and the shell then plays without the page drawing a frame.
//
// A frame of the page costs a few ms of CPU across the program and its web
// process; the shell draws the same ring in a fraction of that, and the
// ring runs all day.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantrel {

struct RingFrame {
  double at_ms = 0;   // from the start of the period
  double scale = 1;   // about the ring's centre
  double opacity = 1;  // times the colour's alpha
};

struct WidgetRing {
  // In the window's logical pixels: the centre, the outer radius and the
  // stroke's width at scale 1.
  double cx = 0, cy = 0, radius = 0, width = 0;
  // 0..255 each, alpha 0..1.
  double red = 0, green = 0, blue = 0, alpha = 0;
  double period_ms = 0;
  // At least one, the first at 0, each later than the one before, all
  // inside the period.
  std::vector<RingFrame> frames;
};

// Reads the page's description, JSON text: null (no ring) or
// {cx, cy, radius, width, color: [r, g, b, a], period, frames: [{at, scale,
// opacity}]}. Fails, naming the fault, for anything else.
Result<std::optional<WidgetRing>> read_widget_ring(const std::string& json);

// The frame shown `phase_ms` into the period (0 <= phase < period).
size_t ring_frame_at(const WidgetRing& ring, double phase_ms);
// How long after `phase_ms` the next frame starts (the first frame of the
// next period after the last one).
double ring_wait_ms(const WidgetRing& ring, double phase_ms);

}  // namespace vantrel
