// The floating widget's four modes and their geometry, showing and
// switching it, the window-event handler that remembers where the user
// dragged it, and the main window built on demand.
//
// The widget is anchored at the top-right corner of its bar: the bar stays
// where the user left it while the panel opens below or above it,
// whichever side has more room.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_state.h"
#include "shell/windows.h"

namespace vantrel {

// A monitor's usable rectangle in physical pixels.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where and how large the widget window is: size in logical pixels, the
// top-left corner in physical pixels, and whether the panel opens upwards.
struct WidgetFrame {
  double width = 0;
  double height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool up = false;
};

// "dot", "pill", "panel", "activity"; a name is a mode only by its exact text.
const char* widget_mode_name(WidgetMode mode);
std::optional<WidgetMode> widget_mode_from_name(std::string_view name);

// The nearest whole number, a half away from zero, kept inside int32; not a
// number gives 0.
int32_t nearest_pixel(double v);

// Pure arithmetic: the frame of `mode` anchored at (ax, ay) inside `area`
// at `scale` physical pixels per logical pixel.
WidgetFrame widget_frame(WidgetMode mode, int32_t ax, int32_t ay, const WorkArea& area, double scale);

// The window's current monitor: the one whose work area it overlaps most,
// else the nearest one (a window dragged past every edge or onto a panel
// still has one); none without monitors. Logical pixels.
std::optional<MonitorInfo> current_monitor(const std::vector<MonitorInfo>& monitors, const Rect& window);

// What the widget functions lock.
struct WidgetHandles {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedWidget> widget;
};

// Shows the widget as the dot at `widget_pos` (when it lies on a monitor)
// or at the default corner of the primary monitor. Nothing without "mini".
// Takes the config and widget locks itself.
void show_widget(AppHandle& app, const WidgetHandles& handles);
// Switches the widget to the mode `name`, tells the pages through
// "widget-mode" and answers "up" or "down".
std::string apply_widget_mode(AppHandle& app, const WidgetHandles& handles, const std::string& name);
// Shows the widget and opens it as the panel.
void surface_widget(AppHandle& app, const WidgetHandles& handles);
// The handler of every window's events: the end of a drag the widget's
// page began, or a move the window manager made for the user, moves the
// anchor to where the window is then, and, for the dot or the bar,
// `widget_pos` (the panel's new place is remembered once it folds); no
// other move changes either. A change of the monitors places the shown
// widget again by the rule it is shown by, from the user's place. A close
// of any window but "main" hides it instead. Returns true when the close is
// refused.
bool on_window_event(AppHandle& app, const WidgetHandles& handles, const WindowEvent& event);
// Brings the main window forward, building it first when it is not there.
void show_main_window(AppHandle& app);

}  // namespace vantrel
