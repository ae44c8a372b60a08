// The layer above a window's web view where the shell draws the widget's
// ring (shell/widget_ring.h): a drawing area laid over the view that lets
// every pointer event through, shown only while there is a ring. Its loop
// runs only while the window is mapped; when the system asks for reduced
// motion (GTK's "gtk-enable-animations" off) it shows the first frame and
// stands still.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "shell/widget_ring.h"

namespace vantrel::gtk {

class RingLayer {
 public:
  // Puts `view` into an overlay with the layer above it; the overlay is
  // what goes into the window.
  RingLayer(GtkWidget* window, GtkWidget* view);
  ~RingLayer();
  RingLayer(const RingLayer&) = delete;
  RingLayer& operator=(const RingLayer&) = delete;

  GtkWidget* overlay() const { return overlay_; }
  // Starts the ring's loop from its first frame; none hides the layer.
  void show(std::optional<WidgetRing> ring);

 private:
  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean on_tick(gpointer self);
  static void on_change(gpointer self);
  // Shows the frame of this moment and waits for the next one.
  void follow();
  void stop_timer();

  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::optional<WidgetRing> ring_;
  gint64 started_us_ = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);  // nothing drawn yet
  size_t shown_ = kNone;
  guint timer_ = 0;
  gulong animations_handler_ = 0;
};

}  // namespace vantrel::gtk
