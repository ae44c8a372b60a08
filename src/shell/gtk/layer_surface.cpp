#include "shell/gtk/layer_surface.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

namespace vantrel::gtk {

// While the page drags the widget, the pointer's place on the screen is the
// surface's place plus the pointer's place on the surface. The compositor
// takes a new place only at the surface's next commit, and the pointer
// events it sent before that are relative to the old one: read against the
// new one, each would move the surface by the last step again. So a move is
// committed at once and followed by a sync whose answer is put in GDK's
// event queue behind the events that came before it; the place events are
// read against is the one of the last answered move.
//
// sway keeps a pressed pointer's events relative to where the surface was
// at the press for as long as the button is held: there the place events
// are read against is the one the drag began at.
//
// A layer surface belongs to one output, and on another one it is made
// anew: the compositor forgets the press with the old surface and sends the
// new one nothing while the button stays down, so the drag's end would
// never be told. The surface stays on the output the drag began on (past
// its edge the compositor shows only the part still on it) and goes to the
// output it was let go on when the drag ends.
struct LayerSurface::Drag {
  double grab_x = 0, grab_y = 0;  // the pointer on the surface when the drag began
  int applied_x = 0, applied_y = 0;
  bool from_press = false;
  GdkMonitor* output = nullptr;  // the one the drag began on
};

namespace {

struct Sync {
  LayerSurface* owner;
  wl_callback* callback;
  int x, y;
};

// The syncs not yet answered, of every layer surface.
std::vector<Sync*>& pending_syncs() {
  static std::vector<Sync*> syncs;
  return syncs;
}

// The place of a move the compositor has taken, in GDK's queue.
struct Answered {
  LayerSurface* owner;
  int x, y;
};
std::deque<Answered>& answered() {
  static std::deque<Answered> queue;
  return queue;
}

// Steady-clock milliseconds: while some layer surface asks for the keyboard,
// none; else when the last one gave it back.
std::atomic<int64_t> keyboard_given_back{std::numeric_limits<int64_t>::min()};
constexpr int64_t kAskedNow = std::numeric_limits<int64_t>::max();
constexpr int64_t kWordOnItsWayMs = 1000;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GdkWindow* own_window(GtkWindow* window) { return gtk_widget_get_window(GTK_WIDGET(window)); }

void on_sync_done(void* data, wl_callback* callback, uint32_t) {
  auto* sync = static_cast<Sync*>(data);
  auto& syncs = pending_syncs();
  for (auto it = syncs.begin(); it != syncs.end(); ++it)
    if (*it == sync) {
      syncs.erase(it);
      break;
    }
  wl_callback_destroy(callback);
  // Events GDK read before this answer are in its queue already: the marker
  // goes behind them.
  answered().push_back(Answered{sync->owner, sync->x, sync->y});
  GdkEvent* marker = gdk_event_new(GDK_NOTHING);
  marker->any.send_event = TRUE;
  gdk_event_put(marker);
  gdk_event_free(marker);
  delete sync;
}

const wl_callback_listener kSyncListener = {on_sync_done};

// (x, y) of `event` on the top-level window `top`; false for an event of
// another window.
bool on_window(GdkEvent* event, GdkWindow* top, double& x, double& y) {
  GdkWindow* w = event->any.window;
  x = event->motion.x;
  y = event->motion.y;
  while (w && w != top) {
    gdk_window_coords_to_parent(w, x, y, &x, &y);
    w = gdk_window_get_effective_parent(w);
  }
  return w == top;
}

}  // namespace

bool LayerSurface::holds_keyboard() {
  const int64_t given_back = keyboard_given_back.load();
  return given_back == kAskedNow || steady_ms() - given_back < kWordOnItsWayMs;
}

bool LayerSurface::supported() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported();
}

LayerSurface::LayerSurface(GtkWindow* window, std::function<void(int, int)> moved,
                           std::function<void(int, int)> drag_ended)
    : window_(window), moved_(std::move(moved)), drag_ended_(std::move(drag_ended)) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "vantrel-widget");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
  // Never the focus when it shows (sway gives a surface that takes the
  // keyboard on demand the focus as it maps): see show_without_focus.
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_window_get_default_size(window, &width_, &height_);
  resize(width_, height_);
  // Ahead of GTK for the drag's own events (see Drag).
  gdk_event_handler_set(handle_event, this, nullptr);
}

LayerSurface::~LayerSurface() {
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  auto& syncs = pending_syncs();
  for (auto it = syncs.begin(); it != syncs.end();) {
    if ((*it)->owner == this) {
      wl_callback_destroy((*it)->callback);
      delete *it;
      it = syncs.erase(it);
    } else {
      ++it;
    }
  }
  for (Answered& a : answered())
    if (a.owner == this) a.owner = nullptr;
}

void LayerSurface::move(int x, int y) {
  x_ = x;
  y_ = y;
  placed_ = true;
  apply(false);
}

void LayerSurface::resize(int width, int height) {
  width_ = width;
  height_ = height;
  // A layer surface takes its content's size: the window's own sizes (its
  // default, its hints) count for nothing there.
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_set_size_request(content, width, height);
  if (placed_) apply(false);
}

namespace {

GdkMonitor* monitor_at(GtkWindow* window, int x, int y, GdkRectangle& area) {
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), x, y);
  if (monitor) gdk_monitor_get_geometry(monitor, &area);
  return monitor;
}

}  // namespace

void LayerSurface::apply(bool commit_now) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkRectangle area;
  GdkMonitor* monitor = monitor_at(window_, x_ + width_ / 2, y_ + height_ / 2, area);
  if (drag_ && drag_->output) {
    monitor = drag_->output;
    gdk_monitor_get_geometry(monitor, &area);
  }
  if (!monitor) return;
  // The margins first: on another output the surface is made anew, with
  // the margins it has then.
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_RIGHT, area.x + area.width - (x_ + width_));
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, area.y + area.height - (y_ + height_));
  if (gdk_display_get_n_monitors(display) > 1 && gtk_layer_get_monitor(window_) != monitor) {
    // Nobody types into a surface on its way to another output.
    release_keyboard();
    gtk_layer_set_monitor(window_, monitor);
  }
  if (moved_) moved_(x_, y_);
  GdkWindow* own = own_window(window_);
  if (!commit_now || !own || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  wl_surface* surface = gdk_wayland_window_get_wl_surface(own);
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  if (!surface || !wl) return;
  wl_surface_commit(surface);
  auto* sync = new Sync{this, wl_display_sync(wl), x_, y_};
  wl_callback_add_listener(sync->callback, &kSyncListener, sync);
  pending_syncs().push_back(sync);
  wl_display_flush(wl);
}

void LayerSurface::keep_inside_output() {
  GdkRectangle area;
  if (!monitor_at(window_, x_ + width_ / 2, y_ + height_ / 2, area)) return;
  x_ = std::max(area.x, std::min(x_, area.x + area.width - width_));
  y_ = std::max(area.y, std::min(y_, area.y + area.height - height_));
}

void LayerSurface::show_without_focus() { release_keyboard(); }

void LayerSurface::take_keyboard() {
  if (gtk_layer_get_protocol_version() < 4) return;  // no keyboard on demand
  if (gtk_layer_get_keyboard_mode(window_) != GTK_LAYER_SHELL_KEYBOARD_MODE_NONE) return;
  keyboard_given_back = kAskedNow;
  gtk_layer_set_keyboard_mode(window_, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
}

void LayerSurface::release_keyboard() {
  if (gtk_layer_get_keyboard_mode(window_) == GTK_LAYER_SHELL_KEYBOARD_MODE_NONE) return;
  gtk_layer_set_keyboard_mode(window_, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  keyboard_given_back = steady_ms();
}

bool LayerSurface::begin_drag() {
  GdkWindow* own = own_window(window_);
  if (!own || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
  if (!pointer) return false;
  double px = 0, py = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(own, pointer, &px, &py, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return false;
  const char* sway = std::getenv("SWAYSOCK");
  GdkRectangle area;
  GdkMonitor* output = monitor_at(window_, x_ + width_ / 2, y_ + height_ / 2, area);
  drag_ = std::make_unique<Drag>(Drag{px, py, x_, y_, sway && *sway, output});
  return true;
}

void LayerSurface::handle_event(GdkEvent* event, void* data) {
  if (!static_cast<LayerSurface*>(data)->on_event(event)) gtk_main_do_event(event);
}

// True for an event of the drag's own that GTK never sees.
bool LayerSurface::on_event(GdkEvent* event) {
  if (event->type == GDK_NOTHING && event->any.send_event && !event->any.window) {
    auto& queue = answered();
    if (queue.empty()) return true;
    const Answered a = queue.front();
    queue.pop_front();
    if (drag_ && a.owner == this && !drag_->from_press) {
      drag_->applied_x = a.x;
      drag_->applied_y = a.y;
    }
    return true;
  }
  GdkWindow* own = own_window(window_);
  const bool ours = own && event->any.window && gdk_window_get_toplevel(event->any.window) == own;
  // The keyboard is the widget's only while the user works in it: from a
  // press in it until the pointer leaves it or another window takes the
  // keyboard. sway 1.7 gives a layer surface that takes the keyboard on
  // demand the keyboard as soon as it asks, as if it asked for it alone,
  // and keeps it there whatever the user clicks until the surface stops
  // asking; where on-demand works as the protocol says, the press after
  // this one focuses it and a click elsewhere takes the keyboard back.
  if (ours && event->type == GDK_BUTTON_PRESS) take_keyboard();
  if (ours && event->type == GDK_LEAVE_NOTIFY && event->crossing.window == own &&
      event->crossing.detail != GDK_NOTIFY_INFERIOR && !drag_)
    release_keyboard();
  if (ours && event->type == GDK_FOCUS_CHANGE && !event->focus_change.in) release_keyboard();
  if (!drag_) return false;
  bool ended = false;
  if (event->type == GDK_MOTION_NOTIFY) {
    double x = 0, y = 0;
    if (own && on_window(event, own, x, y)) {
      const int to_x = drag_->applied_x + static_cast<int>(x - drag_->grab_x + (x >= drag_->grab_x ? 0.5 : -0.5));
      const int to_y = drag_->applied_y + static_cast<int>(y - drag_->grab_y + (y >= drag_->grab_y ? 0.5 : -0.5));
      if (to_x != x_ || to_y != y_) {
        x_ = to_x;
        y_ = to_y;
        apply(true);
      }
    }
    ended = !(event->motion.state & GDK_BUTTON1_MASK);
  } else if (event->type == GDK_BUTTON_RELEASE && event->button.button == 1) {
    ended = true;
  }
  if (ended) {
    drag_.reset();
    // Let go, the widget goes to the output under its middle, inside it,
    // where it is seen whole.
    keep_inside_output();
    apply(true);
    if (drag_ended_) drag_ended_(x_, y_);
  }
  return false;
}

}  // namespace vantrel::gtk
