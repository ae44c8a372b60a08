#include "shell/gtk/motion_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::gtk {
namespace {

// The view keeps its other size until the page has been painted at it and
// the window has drawn that paint (the next frame of the window's clock);
// at most the longer wait, should the page never say so. Going back after
// a fixed frame alone lost the fresh paint on a busy machine: WebKit sends
// a size only once the last one has been taken, and two changes that meet
// there leave the size it had; and a page still busy at the other size
// (or a window slow to draw) never showed it.
constexpr guint kWidenedLongestMs = 500;

bool animations_enabled() {
  gboolean enabled = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &enabled, nullptr);
  return enabled;
}

void draw_ring(cairo_t* cr, const WidgetMotion& m, const MotionFrame& f) {
  // A border drawn inside the ring's box: the stroke's middle lies half
  // its width inside the outer radius.
  if (f.width <= 0) return;
  cairo_set_line_width(cr, f.width);
  cairo_new_sub_path(cr);
  cairo_arc(cr, m.cx, m.cy, f.radius - f.width / 2, 0, 2 * G_PI);
  cairo_stroke(cr);
}

void draw_bar(cairo_t* cr, const WidgetMotion& m, const MotionFrame& f) {
  if (f.height <= 0) return;
  const double x = m.left, y = m.bottom - f.height, w = m.bar_width, h = f.height;
  const double r = std::min({m.corner, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
}

}  // namespace

MotionLayer::MotionLayer(GtkWidget* window, GtkWidget* view) : window_(window), view_(view) {
  overlay_ = gtk_overlay_new();
  // The view lies in the overlay as the layer does, so that the overlay
  // places it (wider than the window while it is painted afresh); the
  // window's size is the window's own.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view);
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(place_child), this);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_view_allocated), this);
  area_ = gtk_drawing_area_new();
  // Drawn into the overlay's pass-through window: with a window of its own
  // the area would take the pointer from the page.
  gtk_widget_set_has_window(area_, FALSE);
  gtk_widget_set_no_show_all(area_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  gtk_widget_show(overlay_);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect_swapped(window_, "map", G_CALLBACK(on_change), this);
  g_signal_connect_swapped(window_, "unmap", G_CALLBACK(on_change), this);
  animations_handler_ =
      g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-enable-animations", G_CALLBACK(on_change), this);
}

MotionLayer::~MotionLayer() {
  stop_timer();
  if (widened_timer_) g_source_remove(widened_timer_);
  stop_painted_wait();
  g_signal_handlers_disconnect_by_data(overlay_, this);
  g_signal_handler_disconnect(gtk_settings_get_default(), animations_handler_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(area_, this);
}

void MotionLayer::set(const std::string& name, std::optional<WidgetMotion> motion) {
  auto it = running_.find(name);
  if (it != running_.end()) redraw(it->second.motion);  // where it was
  if (!motion) {
    if (it != running_.end()) running_.erase(it);
  } else {
    if (it == running_.end()) {
      Running fresh;
      fresh.started_us = g_get_monotonic_time() - static_cast<gint64>(motion->phase_ms * 1000);
      it = running_.emplace(name, fresh).first;
    }
    it->second.motion = std::move(*motion);
    redraw(it->second.motion);
  }
  gtk_widget_set_visible(area_, !running_.empty());
  follow();
}

void MotionLayer::clear() {
  for (const auto& [name, r] : running_) redraw(r.motion);
  running_.clear();
  gtk_widget_set_visible(area_, FALSE);
  follow();
}

void MotionLayer::redraw(const WidgetMotion& motion) {
  const MotionBounds b = motion_bounds(motion);
  gtk_widget_queue_draw_area(area_, b.x - widened_, b.y, b.width, b.height);
}

void MotionLayer::repaint_afresh() {
  if (widened_ || widened_timer_) {
    again_ = true;
    return;
  }
  widened_ = 1;
  gtk_widget_queue_resize(view_);
  gtk_widget_queue_draw(area_);
}

gboolean MotionLayer::place_child(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* box, gpointer self) {
  auto* layer = static_cast<MotionLayer*>(self);
  if (child != layer->view_) return FALSE;  // the layer: the overlay's whole box
  GtkAllocation whole;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &whole);
  *box = GdkRectangle{-layer->widened_, 0, whole.width + 2 * layer->widened_, whole.height};
  return TRUE;
}

void MotionLayer::on_view_allocated(GtkWidget*, GdkRectangle* box, gpointer self) {
  auto* layer = static_cast<MotionLayer*>(self);
  GtkAllocation whole;
  gtk_widget_get_allocation(layer->overlay_, &whole);
  if (layer->widened_ && !layer->widened_timer_ && box->width == whole.width + 2 * layer->widened_) {
    // The view has its other size and WebKit has been told: once the page
    // has it, it goes back, painted afresh again at its own size.
    layer->widened_width_ = box->width;
    layer->widened_timer_ = g_timeout_add(kWidenedLongestMs, on_widened, layer);
  } else if (!layer->widened_ && box->width == whole.width && layer->again_) {
    layer->again_ = false;
    layer->repaint_afresh();
  }
}

void MotionLayer::page_has_width(int width) {
  if (!widened_timer_ || width != widened_width_ || painted_handler_) return;
  widened_width_ = 0;  // taken: the next report of it changes nothing
  // The paint came before the report and has been handed to the view: the
  // clock's next frame draws it. Unmapped, the longest wait stays.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(view_);
  if (!clock) return;
  painted_clock_ = clock;
  painted_handler_ = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(on_painted), this);
  gtk_widget_queue_draw(view_);
}

void MotionLayer::on_painted(gpointer self) {
  auto* layer = static_cast<MotionLayer*>(self);
  if (layer->widened_timer_) g_source_remove(layer->widened_timer_);
  on_widened(layer);
}

void MotionLayer::stop_painted_wait() {
  if (painted_handler_) g_signal_handler_disconnect(painted_clock_, painted_handler_);
  painted_handler_ = 0;
  painted_clock_ = nullptr;
}

gboolean MotionLayer::on_widened(gpointer self) {
  auto* layer = static_cast<MotionLayer*>(self);
  layer->stop_painted_wait();
  layer->widened_timer_ = 0;
  layer->widened_ = 0;
  gtk_widget_queue_resize(layer->view_);
  gtk_widget_queue_draw(layer->area_);
  return G_SOURCE_REMOVE;
}

void MotionLayer::follow() {
  stop_timer();
  // Reduced motion: the first frames, standing still; unmapped: no loop.
  const bool animated = animations_enabled();
  const gint64 now = g_get_monotonic_time();
  double wait = std::numeric_limits<double>::infinity();
  for (auto& [name, r] : running_) {
    const double phase = std::fmod((now - r.started_us) / 1000.0, r.motion.period_ms);
    const size_t frame = animated ? motion_frame_at(r.motion, phase) : 0;
    if (frame != r.shown) redraw(r.motion);
    r.shown = frame;
    wait = std::min(wait, motion_wait_ms(r.motion, phase));
  }
  if (!animated || !gtk_widget_get_mapped(window_) || !std::isfinite(wait)) return;
  timer_ = g_timeout_add(static_cast<guint>(std::ceil(std::max(1.0, wait))), on_tick, this);
}

void MotionLayer::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

gboolean MotionLayer::on_tick(gpointer self) {
  auto* layer = static_cast<MotionLayer*>(self);
  layer->timer_ = 0;
  layer->follow();
  return G_SOURCE_REMOVE;
}

void MotionLayer::on_change(gpointer self) { static_cast<MotionLayer*>(self)->follow(); }

gboolean MotionLayer::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  const auto* layer = static_cast<MotionLayer*>(self);
  // The motions are in the page's pixels; the page starts where the view does.
  cairo_translate(cr, -layer->widened_, 0);
  for (const auto& [name, r] : layer->running_) {
    const WidgetMotion& m = r.motion;
    const MotionFrame& f = m.frames[r.shown];
    const double alpha = m.alpha * f.opacity;
    if (alpha <= 0) continue;
    cairo_set_source_rgba(cr, m.red / 255, m.green / 255, m.blue / 255, alpha);
    if (m.shape == MotionShape::ring)
      draw_ring(cr, m, f);
    else
      draw_bar(cr, m, f);
  }
  return FALSE;
}

}  // namespace vantrel::gtk
