#include "shell/tray_menu.h"

#include "core/records/live_status.h"
#include "core/server_url.h"
#include "core/threads.h"
#include <thread>
#include "shell/tracking.h"

namespace vantrel {
namespace {

constexpr const char* kUpdateId = "update";
constexpr const char* kShowWidgetText = "Show floating widget";
constexpr const char* kHideWidgetText = "Hide floating widget";

const char* pause_text(bool tracking) { return tracking ? kPauseText : kResumeText; }

std::optional<std::string> item_text(ShellTray& tray, const std::string& id) {
  for (const TrayItem& item : tray.tray_items())
    if (item.id == id) return item.text;
  return std::nullopt;
}

void toggle_tracking(AppHandle& app, const TrayHandles& handles) {
  const int64_t now = handles.clock->wall_secs();
  const Config changed = apply_tracking_change(*handles.config, *handles.activity, [now](Config& c) {
    if (c.tracking)
      set_pause(c, std::nullopt, now);
    else
      resume_tracking(c);
  });
  if (ShellTray* tray = shell_tray(app)) tray->set_item_text("pause", pause_text(changed.tracking));
}

void toggle_widget(AppHandle& app, const TrayHandles& handles) {
  ShellWindows* windows = shell_windows(app);
  if (!windows || !windows->has_window("mini")) return;
  ShellTray* tray = shell_tray(app);
  if (windows->is_visible("mini")) {
    windows->hide_window("mini");
    if (tray) tray->set_item_text("widget", kShowWidgetText);
  } else {
    show_widget(app, handles.widget_handles());
    if (tray) tray->set_item_text("widget", kHideWidgetText);
  }
}

}  // namespace

// ---- the managed menu ----

bool TrayMenu::set_update_item(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ShellTray* tray = app_ ? shell_tray(*app_) : nullptr;
  if (!tray) return false;
  const bool done = update_ ? tray->set_item_text(kUpdateId, text) : tray->insert_item(0, {kUpdateId, text, true});
  if (done) update_ = text;
  return done;
}

std::optional<std::string> TrayMenu::update_item() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_;
}

void TrayMenu::attach(AppHandlePtr app) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_ = std::move(app);
}

bool TrayMenu::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_ != nullptr;
}

// ---- building ----

std::vector<TrayItem> tray_menu_items(bool tracking) {
  return {
      {"today", "Today: 0m", false},
      {"", "", false},  // separator
      {"open", "Open Vantrel", true},
      {"dashboard", "Open my dashboard", true},
      {"widget", kHideWidgetText, true},
      {"pause", pause_text(tracking), true},
      {"quit", "Quit Vantrel", true},
  };
}

Status build_tray(const AppHandlePtr& app, const TrayHandles& handles, TrayMenu& menu) {
  ShellTray* tray = shell_tray(*app);
  if (!tray) return fail("this shell has no tray");
  const bool tracking = handles.config->lock()->tracking;
  // The handler holds the handle weakly: the shell owns both.
  std::weak_ptr<AppHandle> weak = app;
  Status made = tray->create_tray(kTrayId, tray_menu_items(tracking), [weak, handles](const std::string& id) {
    if (AppHandlePtr app = weak.lock()) on_tray_menu_event(app, handles, id);
  });
  if (!made) return made;
  tray->set_tooltip("Vantrel — tracking quietly");
  menu.attach(app);
  return {};
}

// ---- handlers ----

void on_tray_menu_event(const AppHandlePtr& app, const TrayHandles& handles, const std::string& item_id) {
  if (item_id == "open") {
    surface_widget(*app, handles.widget_handles());
  } else if (item_id == "dashboard") {
    const std::string url = web_base_url(handles.config->lock()->server_url);
    (void)app->open_url(url);
  } else if (item_id == "widget") {
    toggle_widget(*app, handles);
  } else if (item_id == "pause") {
    toggle_tracking(*app, handles);
  } else if (item_id == kUpdateId) {
    if (!handles.install_update) return;
    (void)spawn_thread("", kStack2MiB, true, [install = handles.install_update, app] { install(app); });
  } else if (item_id == "quit") {
    app->request_exit(0);
  }
}

void on_tray_icon_event(AppHandle& app, const WidgetHandles& handles, const TrayIconEvent& event) {
  if (event.left_button && event.released && !event.double_click) surface_widget(app, handles);
}

// ---- the refresher ----

std::string today_text(uint64_t secs) {
  std::string shown;
  if (secs < 60) {
    shown = std::to_string(secs) + "s";
  } else if (secs < 3600) {
    shown = std::to_string(secs / 60) + "m";
  } else {
    const uint64_t minutes = (secs % 3600) / 60;
    shown = std::to_string(secs / 3600) + "h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + "m";
  }
  return "Today: " + shown;
}

void refresh_tray_status(const TrayStatusInputs& in, TrayStatusMemory& memory) {
  ShellTray* tray = in.app ? shell_tray(*in.app) : nullptr;
  if (!tray) return;
  const std::string today = today_text(in.today->today_sec.load());
  if (today != memory.today) {
    tray->set_item_text("today", today);
    memory.today = today;
  }
  const bool tracking = in.config->lock()->tracking;
  const std::string pause = pause_text(tracking);
  if (item_text(*tray, "pause") != pause) tray->set_item_text("pause", pause);

  const std::string tooltip =
      in.auth_failed->load() ? "Vantrel — signed out" : tracking ? "Vantrel — tracking" : "Vantrel — paused";
  // Not remembered when the icon is not there, so the next pass tries again.
  if (tooltip != memory.tooltip && tray->set_tooltip(tooltip)) memory.tooltip = tooltip;
}

void run_tray_status(const TrayStatusInputs& inputs) {
  TrayStatusMemory memory;
  while (inputs.running->load()) {
    refresh_tray_status(inputs, memory);
    if (inputs.waker)
      inputs.waker->wait_for(inputs.period);
    else
      std::this_thread::sleep_for(inputs.period);
  }
}

}  // namespace vantrel
