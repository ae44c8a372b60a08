#include "shell/widget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/agent_log.h"
#include "core/strict_json.h"

namespace vantrel {
namespace {

constexpr const char* kWidget = "mini";
constexpr const char* kMain = "main";

// Logical window sizes by mode: dot, pill, panel, activity.
constexpr double kWidths[] = {64, 457, 547, 1153};
constexpr double kHeights[] = {64, 80, 980, 1088};
// The bar the panel modes hang from is pill-sized.
constexpr double kBarWidth = 457;
constexpr double kBarHeight = 80;
constexpr double kMinSide = 64;
// How far outside a work area a remembered anchor still counts as on it.
constexpr int kAnchorSlack = 8;

bool is_panel(WidgetMode mode) { return mode == WidgetMode::panel || mode == WidgetMode::activity; }

double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

// The shell speaks logical pixels; the widget's arithmetic is physical.
WorkArea physical_area(const MonitorInfo& m) {
  const double s = usable_scale(m.scale);
  return WorkArea{nearest_pixel(m.work_area.x * s), nearest_pixel(m.work_area.y * s),
                  static_cast<uint32_t>(std::max(0, nearest_pixel(m.work_area.width * s))),
                  static_cast<uint32_t>(std::max(0, nearest_pixel(m.work_area.height * s)))};
}

// A window on no monitor is confined by nothing.
WorkArea work_area_of(const std::optional<MonitorInfo>& monitor) {
  return monitor ? physical_area(*monitor) : WorkArea{-536870912, -536870912, 1073741823, 1073741823};
}

double window_scale(const std::vector<MonitorInfo>& monitors, const std::optional<Rect>& window) {
  if (!window) return 1.0;
  const std::optional<MonitorInfo> m = current_monitor(monitors, *window);
  return m ? usable_scale(m->scale) : 1.0;
}

// The bar's window grows down from the bar's corner to what the page shows
// under the bar, as far as the work area leaves room; the corner stays.
double pill_height(const WidgetFrame& f, int content, const WorkArea& area, double s) {
  const double room = (static_cast<double>(area.y) + area.height - f.y) / s;
  return std::max(f.height, std::min(static_cast<double>(content), room));
}

// Places the window at `frame` and remembers the placement, so that the
// moved event it causes is read with the frame's width.
void place(ShellWindows& windows, SharedWidget& widget, const WidgetFrame& frame, double s) {
  {
    auto w = widget.lock();
    w->placed = Rect{frame.x, frame.y, nearest_pixel(frame.width * s), nearest_pixel(frame.height * s)};
  }
  windows.set_window_position(kWidget, nearest_pixel(frame.x / s), nearest_pixel(frame.y / s));
  windows.set_window_size(kWidget, nearest_pixel(frame.width), nearest_pixel(frame.height));
}

// The page's bar form says how tall it is: a bar window takes that height
// below its corner; in any other mode it is only remembered. The bar's own
// placement gives the frame: the window may not have taken it yet.
void fit_pill_to_content(ShellWindows& windows, const WidgetHandles& handles, int content) {
  Rect placed;
  {
    auto w = handles.widget->lock();
    w->pill_content = std::max(content, 0);
    if (w->mode != WidgetMode::pill || !w->placed) return;
    placed = *w->placed;
  }
  const std::optional<Rect> logical = windows.window_geometry(kWidget);
  const std::optional<MonitorInfo> monitor = current_monitor(windows.monitors(), logical.value_or(placed));
  const double s = monitor ? usable_scale(monitor->scale) : 1.0;
  const WidgetFrame bar{placed.width / s, kHeights[static_cast<int>(WidgetMode::pill)], placed.x, placed.y, false};
  const double height = pill_height(bar, content, work_area_of(monitor), s);
  const int32_t physical = nearest_pixel(height * s);
  {
    auto w = handles.widget->lock();
    if (w->mode != WidgetMode::pill || !w->placed || w->placed->height == physical) return;
    w->placed->height = physical;
  }
  windows.set_window_size(kWidget, nearest_pixel(bar.width), nearest_pixel(height));
}

}  // namespace

std::optional<MonitorInfo> current_monitor(const std::vector<MonitorInfo>& monitors, const Rect& window) {
  // In 64 bits: a far-off window's distances don't overflow.
  const auto span = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return std::min(a1, b1) - std::max(a0, b0); };
  const int64_t wx0 = window.x, wy0 = window.y, wx1 = wx0 + std::max(window.width, 0),
                wy1 = wy0 + std::max(window.height, 0);
  const MonitorInfo* best = nullptr;
  int64_t best_overlap = 0;
  const MonitorInfo* nearest = nullptr;
  int64_t nearest_distance = 0;
  for (const MonitorInfo& m : monitors) {
    const Rect& a = m.work_area;
    const int64_t ax0 = a.x, ay0 = a.y, ax1 = ax0 + std::max(a.width, 0), ay1 = ay0 + std::max(a.height, 0);
    const int64_t across = span(wx0, wx1, ax0, ax1), down = span(wy0, wy1, ay0, ay1);
    if (across > 0 && down > 0 && across * down > best_overlap) {
      best = &m;
      best_overlap = across * down;
    }
    // The gap between the two rectangles, 0 along an axis where they meet.
    const int64_t gap_x = std::max<int64_t>(-across, 0), gap_y = std::max<int64_t>(-down, 0);
    const int64_t distance = gap_x * gap_x + gap_y * gap_y;
    if (!nearest || distance < nearest_distance) {
      nearest = &m;
      nearest_distance = distance;
    }
  }
  if (best) return *best;
  if (nearest) return *nearest;
  return std::nullopt;
}

const char* widget_mode_name(WidgetMode mode) {
  switch (mode) {
    case WidgetMode::dot: return "dot";
    case WidgetMode::pill: return "pill";
    case WidgetMode::panel: return "panel";
    case WidgetMode::activity: return "activity";
  }
  return "dot";
}

std::optional<WidgetMode> widget_mode_from_name(std::string_view name) {
  for (WidgetMode m : {WidgetMode::dot, WidgetMode::pill, WidgetMode::panel, WidgetMode::activity})
    if (name == widget_mode_name(m)) return m;
  return std::nullopt;
}

int32_t nearest_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

WidgetFrame widget_frame(WidgetMode mode, int32_t ax, int32_t ay, const WorkArea& area, double s) {
  const double W = kWidths[static_cast<int>(mode)], H = kHeights[static_cast<int>(mode)];
  const double x0 = area.x, y0 = area.y, aw = area.width, ah = area.height;
  const double w = std::min(W, std::max(aw / s, std::min(W, kMinSide)));
  double h = 0, left = 0, top = 0;
  bool up = false;
  if (!is_panel(mode)) {
    h = std::min(H, std::max(ah / s, std::min(H, kMinSide)));
    left = ax - w * s;
    top = ay;
  } else {
    left = ax + (W - kBarWidth) * 0.5 * s - w * s;
    const double below = std::max(y0 + ah - ay, 0.0);
    const double above = std::max(ay + kBarHeight * s - y0, 0.0);
    if (below >= above) {
      h = std::min(H, std::max(std::min(below / s, ah / s), std::min(H, kMinSide)));
      top = ay;
    } else {
      h = std::min(H, std::max(std::min(above / s, ah / s), std::min(H, kMinSide)));
      top = ay + kBarHeight * s - h * s;
      up = true;
    }
  }
  const double x = std::min(std::max(left, x0), std::max(x0 + aw - w * s, x0));
  const double y = std::min(std::max(top, y0), std::max(y0 + ah - h * s, y0));
  return WidgetFrame{w, h, nearest_pixel(x), nearest_pixel(y), up};
}

void show_widget(AppHandle& app, const WidgetHandles& handles) {
  ShellWindows* windows = shell_windows(app);
  if (!windows || !windows->has_window(kWidget)) return;
  {
    auto w = handles.widget->lock();
    w->mode = WidgetMode::dot;
    w->up = false;
  }
  const std::optional<WidgetPos> remembered = handles.config->lock()->widget_pos;

  const std::vector<MonitorInfo> monitors = windows->monitors();
  const double s = window_scale(monitors, windows->window_geometry(kWidget));
  std::optional<WorkArea> area;
  int32_t ax = 0, ay = 0;
  if (remembered) {
    const int32_t px = remembered->x, py = remembered->y;
    for (const MonitorInfo& m : monitors) {
      const WorkArea a = physical_area(m);
      const int64_t right = int64_t{a.x} + a.width, bottom = int64_t{a.y} + a.height;
      if (int64_t{a.x} - kAnchorSlack <= px && px <= right + kAnchorSlack && int64_t{a.y} - kAnchorSlack <= py &&
          py <= bottom + kAnchorSlack) {
        area = a;
        ax = px;
        ay = py;
        break;
      }
    }
  }
  if (!area && !monitors.empty()) {
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    const MonitorInfo& m = primary != monitors.end() ? *primary : monitors.front();
    const double ms = usable_scale(m.scale);
    area = physical_area(m);
    ax = area->x + static_cast<int32_t>(area->width) - nearest_pixel(20 * ms);
    ay = area->y + static_cast<int32_t>(area->height) - nearest_pixel(120 * ms);
  }
  if (area) place(*windows, *handles.widget, widget_frame(WidgetMode::dot, ax, ay, *area, s), s);
  app.show_widget();
}

std::string apply_widget_mode(AppHandle& app, const WidgetHandles& handles, const std::string& name) {
  const std::optional<WidgetMode> mode = widget_mode_from_name(name);
  ShellWindows* windows = shell_windows(app);
  if (!mode || !windows || !windows->has_window(kWidget)) return "down";

  const std::optional<Rect> logical = windows->window_geometry(kWidget);
  if (!logical) return "down";
  const std::vector<MonitorInfo> monitors = windows->monitors();
  const double s = window_scale(monitors, logical);
  const WidgetState previous = *handles.widget->lock();

  const int32_t x = nearest_pixel(logical->x * s), y = nearest_pixel(logical->y * s);
  const int32_t width = nearest_pixel(logical->width * s), height = nearest_pixel(logical->height * s);
  int32_t ax = x + width, ay = y;
  if (is_panel(previous.mode)) {
    // Back from the panel's frame to the bar's corner.
    ax -= nearest_pixel((width / s - kBarWidth) * 0.5 * s);
    if (previous.up) ay = y + height - nearest_pixel(kBarHeight * s);
  }
  const WorkArea area = work_area_of(current_monitor(monitors, *logical));

  WidgetFrame f = widget_frame(*mode, ax, ay, area, s);
  {
    auto w = handles.widget->lock();
    w->mode = *mode;
    w->up = f.up;
    if (*mode == WidgetMode::pill) f.height = pill_height(f, w->pill_content, area, s);
  }
  if (is_panel(*mode)) {
    // The panel's own frame is never an anchor.
    handles.widget->lock()->placed.reset();
    windows->set_window_position(kWidget, nearest_pixel(f.x / s), nearest_pixel(f.y / s));
    windows->set_window_size(kWidget, nearest_pixel(f.width), nearest_pixel(f.height));
    if (*mode == WidgetMode::panel) windows->show_window(kWidget);
  } else {
    place(*windows, *handles.widget, f, s);
  }
  ojson payload = ojson::object();
  payload["mode"] = widget_mode_name(*mode);
  payload["up"] = f.up;
  app.emit_all("widget-mode", dump_json(payload));
  return f.up ? "up" : "down";
}

void surface_widget(AppHandle& app, const WidgetHandles& handles) {
  show_widget(app, handles);
  (void)apply_widget_mode(app, handles, "panel");
}

bool on_window_event(AppHandle& app, const WidgetHandles& handles, const WindowEvent& event) {
  ShellWindows* windows = shell_windows(app);
  if (!windows) return false;
  if (event.kind == WindowEventKind::close_requested) {
    if (event.label == kMain) return false;
    windows->hide_window(event.label);
    return true;
  }
  if (event.label != kWidget) return false;
  if (event.kind == WindowEventKind::content_resized) {
    fit_pill_to_content(*windows, handles, event.height);
    return false;
  }

  std::optional<Rect> placed;
  {
    const WidgetState w = *handles.widget->lock();
    if (is_panel(w.mode)) return false;
    placed = w.placed;
  }
  const std::vector<MonitorInfo> monitors = windows->monitors();
  int width = event.width, height = event.height;
  if (width <= 0) {
    const std::optional<Rect> geometry = windows->window_geometry(kWidget);
    if (!geometry) return false;
    width = geometry->width;
    height = geometry->height;
  }
  const double s = window_scale(monitors, Rect{event.x, event.y, width, height});
  const int32_t x = nearest_pixel(event.x * s), y = nearest_pixel(event.y * s);
  // At the program's own placement the window may still have the size of
  // the mode before: the placed width is the one that belongs there.
  const int32_t outer_width = placed && placed->x == x && placed->y == y ? placed->width : nearest_pixel(width * s);
  handles.config->lock()->widget_pos = WidgetPos{x + outer_width, y};
  return false;
}

void show_main_window(AppHandle& app) {
  ShellWindows* windows = shell_windows(app);
  if (!windows) return;
  if (!windows->has_window(kMain)) {
    WindowSpec spec;
    spec.label = kMain;
    spec.page = "index.html";
    spec.title = "Vantrel";
    spec.width = 420;
    spec.height = 620;
    spec.resizable = true;
    spec.visible = false;
    const Status built = windows->create_window(spec);
    // A second call that raced this one may have built it meanwhile.
    if (!built && !windows->has_window(kMain)) {
      agent_log("main window: " + built.error());
      return;
    }
    if (built) {
      const std::vector<MonitorInfo> monitors = windows->monitors();
      auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
      if (primary == monitors.end() && !monitors.empty()) primary = monitors.begin();
      if (primary != monitors.end()) {
        const Rect& a = primary->work_area;
        windows->set_window_position(kMain, a.x + (a.width - spec.width) / 2, a.y + (a.height - spec.height) / 2);
      }
    }
  }
  windows->show_window(kMain);  // shows, unminimizes and focuses it
}

}  // namespace vantrel
