// What the desktop shell's own code (widget, main window, tray menu) asks
// of the windows and the tray beyond the application handle. The GTK shell
// implements both interfaces on its handle; a fake can do the same.
//
// Every call may come from any thread: it is carried out on the shell's
// main thread, and a call that returns a value waits for it (or runs at
// once when it is made on the main thread). Positions and sizes are in
// logical pixels; a window's position is that of its outer frame, its size
// the inner size.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window_spec.h"
#include "core/result.h"
#include "shell/shell.h"

namespace vantrel {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  Rect work_area;  // the monitor less panels and docks
  double scale = 1.0;
  bool primary = false;
};

enum class WindowEventKind {
  moved,            // `x`, `y`: the window's new position
  close_requested,  // the handler may prevent the close
  // The widget's page in the bar form needs `height` logical pixels for
  // the bar and what shows under it (0: the page is in another form).
  content_resized,
  // A drag of the window that its page began (startDragging) has ended:
  // `x`, `y` where the window is then, read from the windowing system,
  // `width`, `height` its size there.
  drag_ended,
  // The window manager moved the window for the user (its own move, a
  // keyboard move, a pager's request): a configure at the window's size
  // that no placement of the program's was waiting for. `x`, `y`, `width`,
  // `height` as for moved. Only where the program places windows (X11).
  user_moved,
  // The monitors or their layout changed; `label` is empty.
  monitors_changed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::moved;
  std::string label;
  int x = 0;
  int y = 0;
  // For moved: the window's size in the same configure event (0: unknown);
  // for drag_ended: its size; for content_resized: the height the content
  // needs.
  int width = 0;
  int height = 0;
};

// Runs on the main thread. For close_requested, returning true prevents the
// close (the window stays as it is); the return value of other events is
// ignored.
using WindowEventFn = std::function<bool(const WindowEvent&)>;

class ShellWindows {
 public:
  virtual ~ShellWindows() = default;

  // Makes a window as its `WindowSpec` describes it (hidden unless visible).
  // Fails when a window of that label exists.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Each false when there is no such window.
  virtual bool show_window(const std::string& label) = 0;  // shows and raises it
  virtual bool hide_window(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) = 0;
  virtual std::optional<Rect> window_geometry(const std::string& label) = 0;
  virtual bool set_window_position(const std::string& label, int x, int y) = 0;
  virtual bool set_window_size(const std::string& label, int width, int height) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  // Whether the windowing system lets the program place its windows and
  // reports where they are: X11 does; Wayland does neither (the compositor
  // places every window and tells a client nothing of its position).
  virtual bool places_windows() { return true; }
  // One handler for every window; replaces the previous one.
  virtual void on_window_event(WindowEventFn handler) = 0;
};

struct TrayItem {
  std::string id;  // empty: a separator line
  std::string text;
  bool enabled = true;
};

// Runs on the main thread with the id of the clicked item.
using TrayClickFn = std::function<void(const std::string& item_id)>;

class ShellTray {
 public:
  virtual ~ShellTray() = default;

  // Makes the tray icon with its menu; fails when it exists already.
  virtual Status create_tray(const std::string& tray_id, const std::vector<TrayItem>& items,
                             TrayClickFn on_click) = 0;
  // Each false when there is no tray or no such item.
  virtual bool set_item_text(const std::string& item_id, const std::string& text) = 0;
  virtual bool set_item_enabled(const std::string& item_id, bool enabled) = 0;
  // Inserts before the item at `index` (0: first; past the end: last).
  virtual bool insert_item(size_t index, const TrayItem& item) = 0;
  virtual std::vector<TrayItem> tray_items() = 0;
  // The icon's tooltip; false when there is no tray. Trays without
  // tooltips show it where they can (an indicator shows it as its title).
  virtual bool set_tooltip(const std::string& text) = 0;
};

// The windows and tray behind an application handle; null when the shell
// behind it offers none.
inline ShellWindows* shell_windows(AppHandle& app) { return dynamic_cast<ShellWindows*>(&app); }
inline ShellTray* shell_tray(AppHandle& app) { return dynamic_cast<ShellTray*>(&app); }

}  // namespace vantrel
