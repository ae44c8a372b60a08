#include "shell/commands/app_commands.h"

#include "core/api_client.h"
#include "core/server_url.h"

namespace vantrel {
namespace {

// Where the system lets the user grant screen recording.
constexpr const char* kScreenRecordingSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

Result<ojson> open_page(const CommandContext& context, const std::string& url) {
  AppHandlePtr app = context.app();
  if (!app) return fail(kNoApplication);
  if (Status opened = app->open_url(url); !opened) return fail(opened.error());
  return ojson(nullptr);
}

}  // namespace

std::string record_widget_mode(SharedWidget& widget, const std::string& mode) {
  const std::optional<WidgetMode> known = widget_mode_from_name(mode);
  if (!known) return "down";
  auto w = widget.lock();
  w->mode = *known;
  return w->up ? "up" : "down";
}

Result<ojson> get_widget_mode_command(const CommandContext& context, const CommandArgs&) {
  WidgetState copy = *context.state.widget->lock();
  ojson out = ojson::object();
  out["mode"] = widget_mode_name(copy.mode);
  out["up"] = copy.up;
  return out;
}

Result<ojson> set_widget_mode_command(const CommandContext& context, const CommandArgs& args) {
  std::string mode;
  VANTREL_TRY_ASSIGN(mode, args.text("mode"));
  return ojson(context.apply_widget_mode(mode));
}

Result<ojson> set_widget_expanded_command(const CommandContext& context, const CommandArgs& args) {
  bool expanded = false;
  VANTREL_TRY_ASSIGN(expanded, args.boolean("expanded"));
  (void)context.apply_widget_mode(expanded ? "pill" : "dot");
  return ojson(nullptr);
}

Result<ojson> request_screen_access_command(const CommandContext& context, const CommandArgs&) {
  const bool granted = context.screen_access && context.screen_access->request();
  if (!granted) {
    // Only a help for the user: a failure to open the settings changes nothing.
    if (AppHandlePtr app = context.app()) (void)app->open_url(kScreenRecordingSettings);
  }
  return ojson(granted);
}

Result<ojson> open_extension_page_command(const CommandContext& context, const CommandArgs&) {
  return open_page(context, context.extension_page);
}

Result<ojson> open_dashboard_command(const CommandContext& context, const CommandArgs&) {
  std::string url;
  {
    auto config = context.state.config->lock();
    url = web_base_url(config->server_url);
  }
  return open_page(context, url);
}

Result<ojson> get_app_icons_command(const CommandContext& context, const CommandArgs&) {
  AppIcons copy = *context.state.icons->lock();
  ojson out = ojson::object();
  for (auto& [app, data_url] : copy) out[app] = std::move(data_url);
  return out;
}

Result<ojson> update_required_command(const CommandContext&, const CommandArgs&) {
  return ojson(update_required_flag().load());
}

Result<ojson> quit_app_command(const CommandContext& context, const CommandArgs&) {
  // As the tray's item: the shell ends the loop and delivers the exit event.
  if (AppHandlePtr app = context.app()) app->request_exit(0);
  return ojson(nullptr);
}

}  // namespace vantrel
