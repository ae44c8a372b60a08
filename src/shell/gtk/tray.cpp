#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "core/agent_log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/x11_system_tray.h"

namespace vantrel::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where the indicator library puts its item on the bus: its fixed folder
// and the tray id with each character but letters and digits made "_".
constexpr const char* kItemFolder = "/org/ayatana/NotificationItem/";
// How long after a host is seen the indicator is given to take it up.
constexpr guint kRegistrationCheckMs = 3000;
// What GIO says when the indicator library reaches for the host without a
// bus connection (see on_host), and how long after the indicator is made
// that is looked for.
constexpr const char* kLibraryLostRace = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
constexpr guint kRaceWatchMs = 10000;
// How often, and how many times, the program looks whether the indicator
// serves its item yet before it tells the host of it.
constexpr guint kServedCheckMs = 1000;
constexpr int kServedCheckTimeoutMs = 5000;
constexpr int kServedChecks = 30;

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* click = static_cast<TrayClickFn*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-item-id"));
  if (*click && id) (*click)(id);
}

}  // namespace

TrayIcon::~TrayIcon() {
  end_race_watch();
  if (checks_) {
    g_cancellable_cancel(checks_);
    g_object_unref(checks_);
  }
  if (registration_check_) g_source_remove(registration_check_);
  if (host_watch_) g_bus_unwatch_name(host_watch_);
  if (bus_) g_object_unref(bus_);
  if (indicator_) g_object_unref(indicator_);
}

void TrayIcon::on_host(bool present, TrayIcon* self) {
  if (self->host_ == present) return;
  self->host_ = present;
  self->served_checks_ = 0;
  // The indicator library watches for the host itself, and asks for its own
  // connection to the bus at the same time: when the host's name is found
  // first, the library tries to reach the host without a connection and
  // never tries again (GIO's assertion about G_IS_DBUS_CONNECTION is all
  // that shows), and the icon stays away for the program's life. Seen under
  // load at start, and no order of the program's own calls rules it out.
  // So the program checks a moment later that the library holds the host,
  // and else tells the host of the item itself (at once when that
  // assertion was seen).
  if (self->registration_check_) g_source_remove(self->registration_check_);
  self->registration_check_ = present ? g_timeout_add(kRegistrationCheckMs, on_registration_check, self) : 0;
  if (present) {
    agent_log(std::string("tray: a status-notifier host is on the session bus (") + kWatcher + "): the tray icon shows");
  } else if (const std::string x11_tray = on_x11_display() ? x11_system_tray() : ""; !x11_tray.empty()) {
    agent_log(std::string("tray: no status-notifier host on the session bus (") + kWatcher +
              "): the tray icon shows in the X11 system tray (" + x11_tray + ")");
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
  // The host reads the item from the program at once and drops it when
  // it isn't there: first the item must be served, which the library does
  // once it has its own connection (late on a busy machine). The program
  // asks itself, through the bus, as the host will.
  if (!checks_) checks_ = g_cancellable_new();
  g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), item_path().c_str(),
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kServedCheckTimeoutMs, checks_, on_item_served, this);
}

void TrayIcon::on_item_served(GObject* source, GAsyncResult* result, void* data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the tray is gone
    g_error_free(error);
    return;
  }
  auto* self = static_cast<TrayIcon*>(data);
  if (!error) {
    self->tell_host();
    return;
  }
  g_error_free(error);
  if (++self->served_checks_ >= kServedChecks) {
    agent_log("tray: the indicator never served its item on the session bus; the tray icon can't show");
  } else if (!self->registration_check_) {
    self->registration_check_ = g_timeout_add(kServedCheckMs, on_registration_check, self);
  }
}

void TrayIcon::tell_host() {
  if (host_ != true) return;
  const std::string path = item_path();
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

std::string TrayIcon::item_path() const {
  std::string path = kItemFolder;
  for (const char c : tray_id_) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

void TrayIcon::on_gio_critical(const char* domain, int level, const char* message, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  // Only the library's own call on the main thread; every other message as
  // GLib would have shown it.
  if (!message || !std::strstr(message, kLibraryLostRace) || !g_main_context_is_owner(g_main_context_default())) {
    g_log_default_handler(domain, static_cast<GLogLevelFlags>(level), message, nullptr);
    return;
  }
  agent_log("tray: the indicator library looked for the status-notifier host before it had its bus connection");
  // Known lost: the item is told to the host now rather than after the wait.
  if (self->host_ == true) {
    if (self->registration_check_) g_source_remove(self->registration_check_);
    self->registration_check_ = g_idle_add(on_registration_check, self);
  }
}

int TrayIcon::on_race_watch_end(void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  self->race_watch_end_ = 0;
  self->end_race_watch();
  return G_SOURCE_REMOVE;
}

void TrayIcon::end_race_watch() {
  if (race_handler_) g_log_remove_handler("GLib-GIO", race_handler_);
  race_handler_ = 0;
  if (race_watch_end_) g_source_remove(race_watch_end_);
  race_watch_end_ = 0;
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
  // The library's lost race (see on_host) would show as a GLib assertion:
  // told in the program's words instead, and the item registered at once.
  race_handler_ = g_log_set_handler(
      "GLib-GIO", G_LOG_LEVEL_CRITICAL,
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
        on_gio_critical(domain, static_cast<int>(level), message, self);
      },
      this);
  race_watch_end_ = g_timeout_add(kRaceWatchMs, on_race_watch_end, this);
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
