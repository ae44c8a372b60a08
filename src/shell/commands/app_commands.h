// The commands that reach the application rather than the settings: the
// floating widget's mode, the screen-recording permission, pages opened in
// the browser, the collected app icons, the update-required flag and
// quitting (what the tray's "Quit Vantrel" does, for sessions that show no
// tray).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"
#include "shell/widget.h"

namespace vantrel {

// The widget switch until the widget's windows take it over: a known mode
// is recorded, anything else changes nothing; answers "up" or "down" from
// the recorded direction (always "down" for a name that is no mode).
std::string record_widget_mode(SharedWidget& widget, const std::string& mode);

Result<ojson> get_widget_mode_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> set_widget_mode_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> set_widget_expanded_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> request_screen_access_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> open_extension_page_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> open_dashboard_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> get_app_icons_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> update_required_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> quit_app_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
