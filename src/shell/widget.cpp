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

// The bar's corner of a frame of `mode`: the top-right corner of a dot or
// a bar; for a panel, that of the bar it hangs from (below or above it).
WidgetPos bar_corner(WidgetMode mode, bool up, const Rect& frame, double s) {
  int32_t ax = frame.x + frame.width, ay = frame.y;
  if (is_panel(mode)) {
    ax -= nearest_pixel((frame.width / s - kBarWidth) * 0.5 * s);
    if (up) ay = frame.y + frame.height - nearest_pixel(kBarHeight * s);
  }
  return WidgetPos{ax, ay};
}

// Gives the window `frame` and remembers it: the next mode's monitor and a
// drag's end are read with it. Where the windowing system places
// windows itself (Wayland) only the size is asked for.
//
// A window that shrinks does so where it is before it moves, one that grows
// moves before it grows: the window manager keeps a window on the screen,
// and a panel moved to the bar's place while it still had the panel's size
// would be pushed up from there (mutter does so) and stay where it was
// pushed.
void place(ShellWindows& windows, SharedWidget& widget, const WidgetFrame& frame, double s) {
  const Rect to{frame.x, frame.y, nearest_pixel(frame.width * s), nearest_pixel(frame.height * s)};
  std::optional<Rect> from;
  {
    auto w = widget.lock();
    from = w->frame;
    w->frame = to;
  }
  const bool shrinks = from && (to.width < from->width || to.height < from->height);
  const auto move = [&] {
    if (windows.places_windows())
      windows.set_window_position(kWidget, nearest_pixel(frame.x / s), nearest_pixel(frame.y / s));
  };
  const auto resize = [&] { windows.set_window_size(kWidget, nearest_pixel(frame.width), nearest_pixel(frame.height)); };
  if (shrinks) {
    resize();
    move();
  } else {
    move();
    resize();
  }
}

// The page's bar form says how tall it is: a bar window takes that height
// below its corner; in any other mode it is only remembered. The bar's own
// placement gives the frame: the window may not have taken it yet.
void fit_pill_to_content(ShellWindows& windows, const WidgetHandles& handles, int content) {
  Rect placed;
  {
    auto w = handles.widget->lock();
    w->pill_content = std::max(content, 0);
    if (w->mode != WidgetMode::pill || !w->frame) return;
    placed = *w->frame;
  }
  const std::optional<Rect> logical = windows.window_geometry(kWidget);
  const std::optional<MonitorInfo> monitor = current_monitor(windows.monitors(), logical.value_or(placed));
  const double s = monitor ? usable_scale(monitor->scale) : 1.0;
  const WidgetFrame bar{placed.width / s, kHeights[static_cast<int>(WidgetMode::pill)], placed.x, placed.y, false};
  const double height = pill_height(bar, content, work_area_of(monitor), s);
  const int32_t physical = nearest_pixel(height * s);
  {
    auto w = handles.widget->lock();
    if (w->mode != WidgetMode::pill || !w->frame || w->frame->height == physical) return;
    w->frame->height = physical;
  }
  windows.set_window_size(kWidget, nearest_pixel(bar.width), nearest_pixel(height));
}

// Where the widget starts: at `remembered` on the first monitor whose work
// area holds it (give or take a few pixels), else at the default corner of
// the primary monitor (or the first); none without monitors.
struct StartPlace {
  WorkArea area;
  WidgetPos anchor;
};
std::optional<StartPlace> start_place(const std::vector<MonitorInfo>& monitors,
                                      const std::optional<WidgetPos>& remembered) {
  if (remembered) {
    const int64_t px = remembered->x, py = remembered->y;
    for (const MonitorInfo& m : monitors) {
      const WorkArea a = physical_area(m);
      const int64_t right = int64_t{a.x} + a.width, bottom = int64_t{a.y} + a.height;
      if (int64_t{a.x} - kAnchorSlack <= px && px <= right + kAnchorSlack && int64_t{a.y} - kAnchorSlack <= py &&
          py <= bottom + kAnchorSlack)
        return StartPlace{a, *remembered};
    }
  }
  if (monitors.empty()) return std::nullopt;
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
  const MonitorInfo& m = primary != monitors.end() ? *primary : monitors.front();
  const double ms = usable_scale(m.scale);
  const WorkArea a = physical_area(m);
  return StartPlace{a, WidgetPos{a.x + static_cast<int32_t>(a.width) - nearest_pixel(20 * ms),
                                 a.y + static_cast<int32_t>(a.height) - nearest_pixel(120 * ms)}};
}

// The monitors changed: the shown widget is placed again, in its mode, by
// the rule it starts by, from the user's place (the panel's unsaved corner,
// else `widget_pos`): a place on no monitor left puts it in the default
// corner, and a place on a monitor that comes back brings it there again.
void place_on_monitors(AppHandle& app, ShellWindows& windows, const WidgetHandles& handles) {
  if (!windows.places_windows() || !windows.has_window(kWidget) || !windows.is_visible(kWidget)) return;
  const WidgetState w = *handles.widget->lock();
  const std::optional<WidgetPos> users = w.anchor_unsaved ? w.anchor : handles.config->lock()->widget_pos;
  const std::vector<MonitorInfo> monitors = windows.monitors();
  const std::optional<StartPlace> start = start_place(monitors, users);
  if (!start) return;
  const double s = window_scale(monitors, windows.window_geometry(kWidget));
  WidgetFrame f = widget_frame(w.mode, start->anchor.x, start->anchor.y, start->area, s);
  if (w.mode == WidgetMode::pill) f.height = pill_height(f, w.pill_content, start->area, s);
  {
    auto state = handles.widget->lock();
    state->anchor = start->anchor;
    state->anchor_unsaved = w.anchor_unsaved && users == start->anchor;
    state->up = f.up;
  }
  const Rect to{f.x, f.y, nearest_pixel(f.width * s), nearest_pixel(f.height * s)};
  if (w.frame && w.frame->x == to.x && w.frame->y == to.y && w.frame->width == to.width &&
      w.frame->height == to.height)
    return;
  place(windows, *handles.widget, f, s);
  if (f.up != w.up) {
    ojson payload = ojson::object();
    payload["mode"] = widget_mode_name(w.mode);
    payload["up"] = f.up;
    app.emit_all("widget-mode", dump_json(payload));
  }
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
  if (const std::optional<StartPlace> start = start_place(monitors, remembered)) {
    {
      auto w = handles.widget->lock();
      w->anchor = start->anchor;
      w->anchor_unsaved = false;
    }
    place(*windows, *handles.widget, widget_frame(WidgetMode::dot, start->anchor.x, start->anchor.y, start->area, s),
          s);
  }
  // The page draws the dot too, whatever it drew before: hidden, it may
  // still be on its way to another mode (the panel folds on the blur of
  // its hiding).
  app.emit_all("widget-mode", R"({"mode":"dot","up":false})");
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
  const bool placeable = windows->places_windows();

  // The anchor the widget keeps; before it has one, the corner recovered
  // from its own frame, or the window's before it has one.
  int32_t ax = 0, ay = 0;
  if (previous.anchor) {
    ax = previous.anchor->x;
    ay = previous.anchor->y;
  } else {
    const Rect at = previous.frame.value_or(Rect{nearest_pixel(logical->x * s), nearest_pixel(logical->y * s),
                                                 nearest_pixel(logical->width * s),
                                                 nearest_pixel(logical->height * s)});
    const WidgetPos corner = bar_corner(previous.mode, previous.up, at, s);
    ax = corner.x;
    ay = corner.y;
  }
  // The monitor of the widget's own frame: the window may not be there yet
  // (a window manager maps a window into a frame of its own at the screen's
  // corner and moves it there only later).
  const Rect where = previous.frame && placeable
                         ? Rect{nearest_pixel(previous.frame->x / s), nearest_pixel(previous.frame->y / s),
                                nearest_pixel(previous.frame->width / s), nearest_pixel(previous.frame->height / s)}
                         : *logical;
  const std::optional<MonitorInfo> monitor = current_monitor(monitors, where);
  const WorkArea area = work_area_of(monitor);
  // Where the compositor alone places windows, the program can't know
  // where the bar is: the frame is sized as if the bar were at the top of
  // its work area, so the panel hangs down from it as the window grows.
  if (!placeable && monitor) {
    ax = area.x + static_cast<int32_t>(area.width);
    ay = area.y;
  }

  WidgetFrame f = widget_frame(*mode, ax, ay, area, s);
  std::optional<WidgetPos> to_remember;
  {
    auto w = handles.widget->lock();
    w->mode = *mode;
    w->up = f.up;
    if (*mode == WidgetMode::pill) f.height = pill_height(f, w->pill_content, area, s);
    if (placeable) {
      if (!w->anchor) w->anchor = WidgetPos{ax, ay};
      if (w->anchor_unsaved && !is_panel(*mode)) {
        to_remember = w->anchor;
        w->anchor_unsaved = false;
      }
    }
  }
  if (to_remember) handles.config->lock()->widget_pos = to_remember;
  place(*windows, *handles.widget, f, s);
  if (*mode == WidgetMode::panel) windows->show_window(kWidget);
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
  if (event.kind == WindowEventKind::monitors_changed) {
    place_on_monitors(app, *windows, handles);
    return false;
  }
  if (event.label != kWidget) return false;
  if (event.kind == WindowEventKind::content_resized) {
    fit_pill_to_content(*windows, handles, event.height);
    return false;
  }

  // Only the user moves the widget's place: by a drag its page began, or
  // through the window manager. Every other move (the window manager
  // mapping the window into its frame, the program's own placements)
  // leaves the anchor: each is reported with a position read when the
  // event is handled, which may already be a later one's.
  if (event.kind != WindowEventKind::drag_ended && event.kind != WindowEventKind::user_moved) return false;
  // A position the windowing system doesn't tell (Wayland) is never one.
  if (!windows->places_windows()) return false;
  const WidgetState w = *handles.widget->lock();
  const std::vector<MonitorInfo> monitors = windows->monitors();
  const double s = window_scale(monitors, Rect{event.x, event.y, event.width, event.height});
  const int32_t x = nearest_pixel(event.x * s), y = nearest_pixel(event.y * s);
  // The frame's size is the program's; without a frame, the window's.
  Rect moved_to = w.frame.value_or(Rect{x, y, nearest_pixel(event.width * s), nearest_pixel(event.height * s)});
  // Pressed and let go where it was: the anchor stays (at an edge it lies
  // outside the frame held inside the work area).
  if (w.frame && w.anchor && moved_to.x == x && moved_to.y == y) return false;
  moved_to.x = x;
  moved_to.y = y;
  WidgetPos corner = bar_corner(w.mode, w.up, moved_to, s);
  // A corner dragged past the edge of the screen is kept at the edge: the
  // widget's frames are held inside the screen anyway, and the next start
  // finds the place on a monitor.
  if (const std::optional<MonitorInfo> monitor =
          current_monitor(monitors, Rect{event.x, event.y, event.width, event.height})) {
    const WorkArea a = physical_area(*monitor);
    corner.x = static_cast<int32_t>(std::clamp<int64_t>(corner.x, a.x, int64_t{a.x} + a.width));
    corner.y = static_cast<int32_t>(std::clamp<int64_t>(corner.y, a.y, int64_t{a.y} + a.height));
  }
  {
    auto state = handles.widget->lock();
    state->frame = moved_to;
    state->anchor = corner;
    state->anchor_unsaved = is_panel(w.mode);
  }
  if (!is_panel(w.mode)) handles.config->lock()->widget_pos = corner;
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
      if (primary != monitors.end() && windows->places_windows()) {
        const Rect& a = primary->work_area;
        windows->set_window_position(kMain, a.x + (a.width - spec.width) / 2, a.y + (a.height - spec.height) / 2);
      }
    }
  }
  windows->show_window(kMain);  // shows, unminimizes and focuses it
}

}  // namespace vantrel
