// The floor the desktop program is measured against: a bare WebKitGTK 4.1
// window the size of the widget's dot, showing a small still page (the dot
// without its ring) on a transparent background, and nothing else.
//
// usage: bare_webkit_window   (runs until it is sent SIGTERM or closed)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

namespace {

constexpr int kSide = 64;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
.dot { position: fixed; top: 12px; left: 12px; width: 40px; height: 40px; box-sizing: border-box;
       border-radius: 50%; border: 1px solid rgba(255, 255, 255, 0.12);
       background: radial-gradient(circle at 35% 30%, #1c1c1c, #111 70%); }
.icon { position: absolute; left: 9px; top: 12px; width: 22px; height: 14px; border-radius: 3px; background: #fff; }
</style></head><body><div class="dot"><div class="icon"></div></div></body></html>)";

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), kSide, kSide);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view), kSide, kSide);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
