// What the page commands reach: the shared state, the application handle
// and the few services a test replaces (clock, screen permission, crash
// sender, widget switch, capture set-up probe).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/tray_menu.h"

namespace vantrel {

// The rejection of a command that needs the application before the setup
// step has stored its handle.
inline constexpr const char* kNoApplication = "the application is not ready yet";

// What the platform needs before capture works: {"screen", "setup"}.
using CaptureSupport = platform::CaptureSupport;

struct CommandContext {
  AppState state;
  // Filled by the setup step before any page can call.
  std::shared_ptr<AppHandleSlot> app_handle;
  std::shared_ptr<platform::ScreenAccess> screen_access;
  const Clock* clock = &system_clock();
  // The browser extension's download page.
  std::string extension_page;
  // Starts sending waiting crash-event files (the build's ingestion key and
  // endpoint by default).
  std::function<void()> start_crash_sender;
  // Switches the floating widget to a mode by name; answers "up" or "down".
  // By default only the recorded mode changes.
  std::function<std::string(const std::string& mode)> apply_widget_mode;
  // The tray menu, for the "update" item of the update check (none in
  // contexts without a tray).
  std::shared_ptr<TrayMenu> tray_menu;
  // The blocking part of capture_support.
  std::function<CaptureSupport()> capture_setup_state;
  // The blocking part of install_gnome_extension: the state after the
  // install, or why there is nothing to install.
  std::function<Result<CaptureSupport>()> install_capture_setup;

  // The application handle, or none before the setup step ran.
  AppHandlePtr app() const;
};

// A context over `state` with the system's services and the build's
// settings; the widget switch records the mode in `state.widget`.
CommandContext make_command_context(AppState state, std::shared_ptr<AppHandleSlot> app_handle,
                                    std::shared_ptr<platform::ScreenAccess> screen_access);

}  // namespace vantrel
