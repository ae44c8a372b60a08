// The tray icon: an Ayatana AppIndicator with a menu of plain items. Runs on
// the main thread only; the shell's handle marshals to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/windows.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace vantrel::gtk {

// The tray icon as status-notifier hosts look it up: a bare icon name and
// the folder it is found in (IconThemePath). A host that takes IconName
// only as a name in its icon themes (swaybar) can't draw a file's path.
struct TrayIconFiles {
  std::string name;
  std::string theme_path;  // empty: the name is looked up in the themes alone
};

inline constexpr const char* kTrayIconName = "vantrel-agent";

// Writes `icon` into `folder` as the icon kTrayIconName: loosely in the
// folder and in its hicolor theme layout, where hosts look for it in a
// theme path of an item; `folder` is best named ".../icons" (KDE's host
// reads the folder above it as the application's name). Without the files
// the name stays, for an installed icon of that name.
TrayIconFiles write_tray_icon(GdkPixbuf* icon, const std::filesystem::path& folder);

class TrayIcon {
 public:
  ~TrayIcon();
  Status create(const std::string& tray_id, const TrayIconFiles& icon, const std::vector<TrayItem>& items,
                TrayClickFn on_click);
  bool exists() const { return indicator_ != nullptr; }
  bool set_text(const std::string& item_id, const std::string& text);
  bool set_enabled(const std::string& item_id, bool enabled);
  bool insert(size_t index, const TrayItem& item);
  // An indicator has no tooltip: the text becomes its title, which the
  // panels that show one use for the icon.
  bool set_tooltip(const std::string& text);
  std::vector<TrayItem> items() const { return items_; }

 private:
  GtkWidget* make_item(const TrayItem& item);
  int find(const std::string& item_id) const;

  static void on_host(bool present, TrayIcon* self);
  static int on_registration_check(void* self);
  void register_with_host();
  static void on_item_served(GObject* source, GAsyncResult* result, void* self);
  void tell_host();
  std::string item_path() const;
  static void on_gio_critical(const char* domain, int level, const char* message, void* self);
  static int on_race_watch_end(void* self);
  void end_race_watch();

  AppIndicator* indicator_ = nullptr;
  // Whether a status-notifier host is on the session bus (what shows the
  // icon), none until known; a change is logged once.
  std::optional<bool> host_;
  unsigned host_watch_ = 0;
  // The session bus the indicator's item is on (the process's shared one),
  // once the host is known on it; and the check that the indicator told
  // the host of its item.
  GDBusConnection* bus_ = nullptr;
  unsigned registration_check_ = 0;
  // While the indicator starts: GIO's assertion messages, where the
  // library's lost race with its own bus connection is told apart.
  unsigned race_handler_ = 0;
  unsigned race_watch_end_ = 0;
  // The program's own look at whether the item is served yet.
  GCancellable* checks_ = nullptr;
  int served_checks_ = 0;
  std::string tray_id_;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayItem> items_;
  std::vector<GtkWidget*> widgets_;
  TrayClickFn on_click_;
};

}  // namespace vantrel::gtk
