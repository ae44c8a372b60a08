#include "shell/gtk/ring_layer.h"

#include <cmath>

namespace vantrel::gtk {
namespace {

bool animations_enabled() {
  gboolean enabled = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &enabled, nullptr);
  return enabled;
}

}  // namespace

RingLayer::RingLayer(GtkWidget* window, GtkWidget* view) : window_(window) {
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), view);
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

RingLayer::~RingLayer() {
  stop_timer();
  g_signal_handler_disconnect(gtk_settings_get_default(), animations_handler_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(area_, this);
}

void RingLayer::show(std::optional<WidgetRing> ring) {
  // A ring that changes while it shows (the hover's scale, the other tone)
  // goes on in its loop; a new one starts from its first frame.
  if (!ring_) started_us_ = g_get_monotonic_time();
  ring_ = std::move(ring);
  shown_ = kNone;
  if (ring_) {
    gtk_widget_show(area_);
  } else {
    gtk_widget_hide(area_);
  }
  follow();
}

void RingLayer::follow() {
  stop_timer();
  if (!ring_) return;
  // Reduced motion: the first frame, standing still; unmapped: no loop.
  const bool animated = animations_enabled();
  const double phase = std::fmod((g_get_monotonic_time() - started_us_) / 1000.0, ring_->period_ms);
  const size_t frame = animated ? ring_frame_at(*ring_, phase) : 0;
  if (frame != shown_) {
    shown_ = frame;
    gtk_widget_queue_draw(area_);
  }
  if (!animated || !gtk_widget_get_mapped(window_)) return;
  const double wait = ring_wait_ms(*ring_, phase);
  timer_ = g_timeout_add(static_cast<guint>(std::ceil(std::max(1.0, wait))), on_tick, this);
}

void RingLayer::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

gboolean RingLayer::on_tick(gpointer self) {
  auto* layer = static_cast<RingLayer*>(self);
  layer->timer_ = 0;
  layer->follow();
  return G_SOURCE_REMOVE;
}

void RingLayer::on_change(gpointer self) { static_cast<RingLayer*>(self)->follow(); }

gboolean RingLayer::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  const auto* layer = static_cast<RingLayer*>(self);
  if (!layer->ring_) return FALSE;
  const WidgetRing& ring = *layer->ring_;
  if (layer->shown_ >= ring.frames.size()) return FALSE;
  const RingFrame& frame = ring.frames[layer->shown_];
  const double alpha = ring.alpha * frame.opacity;
  if (alpha <= 0 || frame.scale <= 0) return FALSE;
  // A border drawn inside the ring's box: the stroke's middle lies half its
  // width inside the outer radius.
  cairo_set_source_rgba(cr, ring.red / 255, ring.green / 255, ring.blue / 255, alpha);
  cairo_set_line_width(cr, ring.width * frame.scale);
  cairo_new_sub_path(cr);
  cairo_arc(cr, ring.cx, ring.cy, (ring.radius - ring.width / 2) * frame.scale, 0, 2 * G_PI);
  cairo_stroke(cr);
  return FALSE;
}

}  // namespace vantrel::gtk
