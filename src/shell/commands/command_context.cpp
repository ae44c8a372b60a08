#include "shell/commands/command_context.h"

#include "build_settings.h"
#include "core/crash_report.h"
#include "shell/commands/app_commands.h"
#include "shell/commands/capture_commands.h"
#include "shell/widget.h"

namespace vantrel {

AppHandlePtr CommandContext::app() const {
  if (!app_handle) return nullptr;
  return *app_handle->lock();
}

CommandContext make_command_context(AppState state, std::shared_ptr<AppHandleSlot> app_handle,
                                    std::shared_ptr<platform::ScreenAccess> screen_access) {
  CommandContext c;
  c.state = std::move(state);
  c.app_handle = std::move(app_handle);
  c.screen_access = std::move(screen_access);
  c.extension_page = build::kExtensionPage;
  c.start_crash_sender = [] { start_crash_sender(); };
  c.apply_widget_mode = [widget = WidgetHandles{c.state.config, c.state.widget},
                         slot = c.app_handle](const std::string& mode) -> std::string {
    AppHandlePtr app = slot ? *slot->lock() : nullptr;
    return app ? apply_widget_mode(*app, widget, mode) : "down";
  };
  c.capture_setup_state = capture_setup_state;
  return c;
}

}  // namespace vantrel
