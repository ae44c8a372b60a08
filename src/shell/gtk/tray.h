// The tray icon: an Ayatana AppIndicator with a menu of plain items. Runs on
// the main thread only; the shell's handle marshals to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/windows.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace vantrel::gtk {

class TrayIcon {
 public:
  ~TrayIcon();
  Status create(const std::string& tray_id, const std::string& icon_path, const std::vector<TrayItem>& items,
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

  AppIndicator* indicator_ = nullptr;
  // Whether a status-notifier host is on the session bus (what shows the
  // icon), none until known; a change is logged once.
  std::optional<bool> host_;
  unsigned host_watch_ = 0;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayItem> items_;
  std::vector<GtkWidget*> widgets_;
  TrayClickFn on_click_;
};

}  // namespace vantrel::gtk
