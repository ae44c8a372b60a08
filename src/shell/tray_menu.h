// The tray icon "vantrel" with its menu: today's tracked time, the widget,
// the web app, pause and resume, quit, and the optional "update" item the
// update check puts at the top. A worker thread keeps the "today" and
// "pause" texts and the tooltip in step with the settings and counters.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "shell/app_state.h"
#include "shell/widget.h"
#include "shell/windows.h"

namespace vantrel {

inline constexpr const char* kTrayId = "vantrel";
inline constexpr const char* kPauseText = "Pause tracking";
inline constexpr const char* kResumeText = "Resume tracking";

// The tray menu of the running program: one per process, made empty by
// start-up and attached to the shell's tray by build_tray.
class TrayMenu {
 public:
  // Puts the "update" item at the top of the menu with `text`, or gives the
  // item already there that text. False when there is no tray yet or the
  // shell refused the change.
  bool set_update_item(const std::string& text);
  // The text of the "update" item, none before the first set_update_item.
  std::optional<std::string> update_item() const;

  // The tray this menu shows on; build_tray attaches it.
  void attach(AppHandlePtr app);
  bool attached() const;

 private:
  mutable std::mutex mutex_;  // guards the update slot and the attachment
  AppHandlePtr app_;
  std::optional<std::string> update_;
};

// What the menu handlers hold.
struct TrayHandles {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedActivity> activity;
  std::shared_ptr<SharedWidget> widget;
  const Clock* clock = &system_clock();
  // Runs the pending desktop update; started by the "update" item and never
  // awaited there.
  std::function<void(AppHandlePtr)> install_update;

  WidgetHandles widget_handles() const { return WidgetHandles{config, widget}; }
};

// The menu's items in order, the "pause" text from `tracking`.
std::vector<TrayItem> tray_menu_items(bool tracking);

// Builds the menu and the icon, attaches `menu` to it and routes clicks to
// on_tray_menu_event. An error ends the setup step.
Status build_tray(const AppHandlePtr& app, const TrayHandles& handles, TrayMenu& menu);

// The handler of a chosen menu item, on the main thread.
void on_tray_menu_event(const AppHandlePtr& app, const TrayHandles& handles, const std::string& item_id);

// A mouse event on the icon: only a released left click surfaces the
// widget. (An indicator tray reports no clicks on its icon.)
struct TrayIconEvent {
  bool left_button = false;
  bool released = false;
  bool double_click = false;
};
void on_tray_icon_event(AppHandle& app, const WidgetHandles& handles, const TrayIconEvent& event);

// "Today: 45s", "Today: 5m", "Today: 2h 05m" (hours not wrapped at 24).
std::string today_text(uint64_t secs);

// What the refresher holds.
struct TrayStatusInputs {
  AppHandlePtr app;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedFlag> running;
  std::shared_ptr<TodayCounters> today;
  std::shared_ptr<SharedFlag> auth_failed;
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // Ends a sleep early (tests); none: the full period is slept.
  std::shared_ptr<Waker> waker;
};

// What the refresher remembers between passes.
struct TrayStatusMemory {
  std::string today;
  std::string tooltip;
};

// One pass: the "today" text, the "pause" text (compared with what the item
// shows now, so it converges whoever set it last) and the tooltip.
void refresh_tray_status(const TrayStatusInputs& inputs, TrayStatusMemory& memory);
// The refresher's thread body: a pass, then a sleep, until `running` clears.
void run_tray_status(const TrayStatusInputs& inputs);

}  // namespace vantrel
