#include "shell/gtk/focus_on_click.h"

#include <gdk/gdkx.h>

#include <vector>

namespace vantrel::gtk {
namespace {

constexpr const char* kPressWatched = "vantrel-focus-on-click";

void set_takes_input(GtkWidget* window, bool takes) {
  gtk_window_set_accept_focus(GTK_WINDOW(window), takes);
  GdkWindow* own = gtk_widget_get_window(window);
  if (!own || !GDK_IS_X11_WINDOW(own)) return;
  GdkDisplay* display = gdk_window_get_display(own);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window id = GDK_WINDOW_XID(own);
  const Atom take_focus = gdk_x11_get_xatom_by_name_for_display(display, "WM_TAKE_FOCUS");
  std::vector<Atom> kept;
  Atom* protocols = nullptr;
  int count = 0;
  gdk_x11_display_error_trap_push(display);
  if (XGetWMProtocols(x, id, &protocols, &count) && protocols) {
    for (int i = 0; i < count; ++i)
      if (protocols[i] != take_focus) kept.push_back(protocols[i]);
    XFree(protocols);
  }
  if (takes) kept.push_back(take_focus);
  XSetWMProtocols(x, id, kept.data(), static_cast<int>(kept.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Ahead of the content's own handler (button-press-event runs its class
// handler last), which keeps the press.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  if (event->type == GDK_BUTTON_PRESS && !gtk_window_get_accept_focus(GTK_WINDOW(window))) {
    set_takes_input(window, true);
    gtk_window_present_with_time(GTK_WINDOW(window), event->time);
  }
  return FALSE;
}

}  // namespace

void hold_off_focus(GtkWidget* window, GtkWidget* content) {
  if (!g_object_get_data(G_OBJECT(content), kPressWatched)) {
    g_signal_connect(content, "button-press-event", G_CALLBACK(on_press), window);
    g_object_set_data(G_OBJECT(content), kPressWatched, GINT_TO_POINTER(1));
  }
  set_takes_input(window, false);
}

void allow_focus(GtkWidget* window) {
  if (!gtk_window_get_accept_focus(GTK_WINDOW(window))) set_takes_input(window, true);
}

}  // namespace vantrel::gtk
