// The layer above a window's web view where the shell draws the widget's
// looping motions (shell/widget_motion.h): a drawing area laid over the
// view that lets every pointer event through, shown only while there is a
// motion. The loops run only while the window is mapped; when the system
// asks for reduced motion (GTK's "gtk-enable-animations" off) each shows
// its first frame and stands still. Each frame draws again only the box
// of the motion that moved.
//
// The layer also places the view, so that it can have the view painted
// afresh: painted on the CPU, WebKit lays each change of a transparent
// page over what its view held before, and only a view of another size
// starts from nothing. For that moment the view is a pixel wider on either
// side than the window, which cuts the two columns off: whatever the page
// centres stays where it is.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>

#include "shell/widget_motion.h"

namespace vantrel::gtk {

class MotionLayer {
 public:
  // Puts `view` into an overlay with the layer above it; the overlay is
  // what goes into the window. Handlers of the window's or the view's
  // signals with this layer as their data go with the layer.
  MotionLayer(GtkWidget* window, GtkWidget* view);
  ~MotionLayer();
  MotionLayer(const MotionLayer&) = delete;
  MotionLayer& operator=(const MotionLayer&) = delete;

  GtkWidget* overlay() const { return overlay_; }
  // Sets the motion `name`: a new one starts at its phase, one that
  // changes while it runs (the hover's scale, a new height) goes on in its
  // loop; none takes it away.
  void set(const std::string& name, std::optional<WidgetMotion> motion);
  // Takes every motion away (the page that described them is gone).
  void clear();
  // Has the view painted afresh: a page that took something away from its
  // transparent parts shows none of it after that. Calls while one is
  // under way make one more, once it is done.
  void repaint_afresh();
  // The page has been laid out and painted `width` pixels wide.
  void page_has_width(int width);

 private:
  struct Running {
    WidgetMotion motion;
    gint64 started_us = 0;  // where its period began
    size_t shown = 0;
  };

  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean on_tick(gpointer self);
  static void on_change(gpointer self);
  static gboolean place_child(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* box, gpointer self);
  static void on_view_allocated(GtkWidget* view, GdkRectangle* box, gpointer self);
  static gboolean on_widened(gpointer self);
  static void on_painted(gpointer self);
  void stop_painted_wait();
  // Shows the frames of this moment and waits for the next change.
  void follow();
  void stop_timer();
  // Draws again where the motion shows (in the view's place).
  void redraw(const WidgetMotion& motion);

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::map<std::string, Running> running_;
  guint timer_ = 0;
  gulong animations_handler_ = 0;
  // Painting afresh: the view's extra width on either side (0 or 1), its
  // width then, the longest wait for the page to have it before it goes
  // back, and one more asked for meanwhile.
  int widened_ = 0;
  int widened_width_ = 0;
  guint widened_timer_ = 0;
  bool again_ = false;
  // Waiting for the window to draw the page's paint at the other size.
  GdkFrameClock* painted_clock_ = nullptr;
  gulong painted_handler_ = 0;
};

}  // namespace vantrel::gtk
