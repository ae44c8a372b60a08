// Whether the widget window has settled on the frame of a mode, as the X
// server has it: for the tests that watch the real window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "shell/widget.h"
#include "shell_gtk/x_view.h"
#include "support/eventually.h"

namespace vantrel::testing {

inline std::string geometry_text(const std::optional<XView::Geometry>& g) {
  if (!g) return "none";
  return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
         std::to_string(g->height);
}

// Waits (with a deadline) until `window` is mapped with the frame of `mode`
// at the anchor (ax, ay) inside `area` at scale 1.
inline ::testing::AssertionResult settles_on(XView& x, unsigned long window, WidgetMode mode, int32_t ax, int32_t ay,
                                             const WorkArea& area, std::chrono::milliseconds limit) {
  const WidgetFrame f = widget_frame(mode, ax, ay, area, 1);
  const XView::Geometry want{f.x, f.y, nearest_pixel(f.width), nearest_pixel(f.height)};
  std::optional<XView::Geometry> seen;
  if (eventually(
          [&] {
            seen = x.geometry(window);
            return seen && *seen == want && x.map_state(window) == XView::kViewable;
          },
          limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << widget_mode_name(mode) << ": wanted " << geometry_text(want)
                                       << ", the X server has " << geometry_text(seen);
}

}  // namespace vantrel::testing
