#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace vantrel::gtk {
namespace {

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* click = static_cast<TrayClickFn*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-item-id"));
  if (*click && id) (*click)(id);
}

}  // namespace

TrayIcon::~TrayIcon() {
  if (indicator_) g_object_unref(indicator_);
}

Status TrayIcon::create(const std::string& tray_id, const std::string& icon_path, const std::vector<TrayItem>& items,
                        TrayClickFn on_click) {
  if (indicator_) return fail("the tray icon exists already");
  on_click_ = std::move(on_click);
  menu_ = gtk_menu_new();
  for (const TrayItem& item : items) {
    GtkWidget* w = make_item(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    items_.push_back(item);
    widgets_.push_back(w);
  }
  // Starts without a status-notifier host too; it then only warns.
  indicator_ = app_indicator_new(tray_id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
