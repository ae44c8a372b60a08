#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/agent_log.h"
#include "shell/gtk/gtk_shell.h"

namespace vantrel::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where the indicator library puts its item on the bus: its fixed folder
// and the tray id with each character but letters and digits made "_".
constexpr const char* kItemFolder = "/org/ayatana/NotificationItem/";
// How long after a host is seen the indicator is given to take it up.
constexpr guint kRegistrationCheckMs = 3000;

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* click = static_cast<TrayClickFn*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-item-id"));
  if (*click && id) (*click)(id);
}

}  // namespace

TrayIcon::~TrayIcon() {
  if (registration_check_) g_source_remove(registration_check_);
  if (host_watch_) g_bus_unwatch_name(host_watch_);
  if (bus_) g_object_unref(bus_);
  if (indicator_) g_object_unref(indicator_);
}

void TrayIcon::on_host(bool present, TrayIcon* self) {
  if (self->host_ == present) return;
  self->host_ = present;
  // The indicator library watches for the host itself, and asks for its own
  // connection to the bus at the same time: when the host's name is found
  // first, the library tries to reach the host without a connection and
  // never tries again (a GLib warning about G_IS_DBUS_CONNECTION is all
  // that shows), and the icon stays away for the program's life. Seen under
  // load at start. So the program checks a moment later that the library
  // holds the host, and else tells the host of the item itself.
  if (self->registration_check_) g_source_remove(self->registration_check_);
  self->registration_check_ = present ? g_timeout_add(kRegistrationCheckMs, on_registration_check, self) : 0;
  if (present) {
    agent_log(std::string("tray: a status-notifier host is on the session bus (") + kWatcher + "): the tray icon shows");
  } else {
    agent_log(std::string("tray: no status-notifier host on the session bus (") + kWatcher +
              "): the tray icon can't show. On GNOME the AppIndicator extension shows it (Debian: "
              "gnome-shell-extension-appindicator); meanwhile the widget's panel pauses and resumes tracking, its "
              "settings quit Vantrel, and starting Vantrel again shows the widget");
  }
}

int TrayIcon::on_registration_check(void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  self->registration_check_ = 0;
  self->register_with_host();
  return G_SOURCE_REMOVE;
}

void TrayIcon::register_with_host() {
  if (!indicator_ || !bus_ || host_ != true) return;
  gboolean connected = FALSE;  // the library reaches the host
  g_object_get(indicator_, "connected", &connected, nullptr);
  if (connected) return;
  std::string path = kItemFolder;
  for (const char c : tray_id_) path += g_ascii_isalnum(c) ? c : '_';
  agent_log("tray: the indicator did not reach the status-notifier host; the item " + path + " is registered with it");
  // Through the process's shared connection: the one the item is on, so
  // the host finds the item at the caller's name.
  g_dbus_connection_call(
      bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          agent_log(std::string("tray: the status-notifier host refused the item: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

TrayIconFiles write_tray_icon(GdkPixbuf* icon, const std::filesystem::path& folder) {
  const std::string file = std::string(kTrayIconName) + ".png";
  const int side = gdk_pixbuf_get_width(icon);
  const std::filesystem::path themed =
      folder / "hicolor" / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
  std::error_code ec;
  std::filesystem::create_directories(themed, ec);
  bool written = !ec;
  for (const auto& path : {folder / file, themed / file}) {
    written = written && gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr);
  }
  if (!written) agent_log("tray: the tray icon could not be written to " + folder.string());
  return TrayIconFiles{kTrayIconName, written ? folder.string() : ""};
}

Status TrayIcon::create(const std::string& tray_id, const TrayIconFiles& icon, const std::vector<TrayItem>& items,
                        TrayClickFn on_click) {
  if (indicator_) return fail("the tray icon exists already");
  on_click_ = std::move(on_click);
  tray_id_ = tray_id;
  menu_ = gtk_menu_new();
  for (const TrayItem& item : items) {
    GtkWidget* w = make_item(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    items_.push_back(item);
    widgets_.push_back(w);
  }
  // Whether anything can show the icon, logged now and whenever it changes.
  host_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        if (!self->bus_) self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        on_host(true, self);
      },
      [](GDBusConnection*, const gchar*, gpointer self) { on_host(false, static_cast<TrayIcon*>(self)); }, this,
      nullptr);
  // Without a status-notifier host the indicator falls back to an icon in
  // the old X11 system tray. No other backend has one: there the fallback
  // shows nothing and trips GTK's assertions, so it is left out.
  // (The class stays referenced for the program's life.)
  if (!on_x11_display()) {
    auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    indicator_class->fallback = nullptr;
    indicator_class->unfallback = nullptr;
  }
  // Starts without a status-notifier host too; it then only warns.
  indicator_ = app_indicator_new_with_path(tray_id.c_str(), icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon.theme_path.empty() ? nullptr : icon.theme_path.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator_, "Vantrel");
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  return {};
}

GtkWidget* TrayIcon::make_item(const TrayItem& item) {
  if (item.id.empty()) {  // a separator line
    GtkWidget* line = gtk_separator_menu_item_new();
    gtk_widget_show(line);
    return line;
  }
  GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
  g_object_set_data_full(G_OBJECT(w), "vantrel-item-id", g_strdup(item.id.c_str()), g_free);
  gtk_widget_set_sensitive(w, item.enabled);
  g_signal_connect(w, "activate", G_CALLBACK(on_activate), &on_click_);
  gtk_widget_show(w);
  return w;
}

int TrayIcon::find(const std::string& item_id) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id == item_id) return static_cast<int>(i);
  }
  return -1;
}

bool TrayIcon::set_tooltip(const std::string& text) {
  if (!indicator_) return false;
  app_indicator_set_title(indicator_, text.c_str());
  return true;
}

bool TrayIcon::set_text(const std::string& item_id, const std::string& text) {
  const int i = find(item_id);
  if (i < 0) return false;
  items_[i].text = text;
  gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[i]), text.c_str());
  return true;
}

bool TrayIcon::set_enabled(const std::string& item_id, bool enabled) {
  const int i = find(item_id);
  if (i < 0) return false;
  items_[i].enabled = enabled;
  gtk_widget_set_sensitive(widgets_[i], enabled);
  return true;
}

bool TrayIcon::insert(size_t index, const TrayItem& item) {
  if (!indicator_) return false;
  index = std::min(index, items_.size());
  GtkWidget* w = make_item(item);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, static_cast<gint>(index));
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), item);
  widgets_.insert(widgets_.begin() + static_cast<std::ptrdiff_t>(index), w);
  return true;
}

}  // namespace vantrel::gtk
