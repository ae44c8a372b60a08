#include "shell/commands/settings_commands.h"

#include "core/server_url.h"
#include "shell/tracking.h"
#include "shell/widget.h"

namespace vantrel {
namespace {

// A sign-in by browser that is still polling stops at its next poll and can
// no longer store a token: the attempt it carries is not the current one.
// Taken under the connect_state lock so a worker that checks its attempt
// there sees the change together with the new state.
void end_browser_sign_in(const AppState& state, const std::function<void(std::string&)>& new_state) {
  auto connect_state = state.connect_state->lock();
  state.connect_attempt->fetch_add(1);
  new_state(*connect_state);
}

}  // namespace

Result<ojson> pair_command(const CommandContext& context, const CommandArgs& args) {
  std::string server_url, device_token;
  VANTREL_TRY_ASSIGN(server_url, args.text("serverUrl"));
  VANTREL_TRY_ASSIGN(device_token, args.text("deviceToken"));
  std::string cleaned;
  VANTREL_TRY_ASSIGN(cleaned, validate_server_url(server_url));

  // A sign-in by browser still waiting would otherwise replace these
  // settings when the browser confirms it later.
  end_browser_sign_in(context.state, [](std::string& s) {
    if (s == "waiting") s = "idle";
  });
  const Config saved = change_settings(*context.state.config, [&](Config& c) {
    c.server_url = cleaned;
    // Stored exactly as given: a token that can't travel in a header is
    // refused where a request would carry it.
    c.device_token = device_token;
    context.state.auth_failed->store(false);
  });

  if (!saved.device_token.empty()) {
    if (AppHandlePtr app = context.app()) {
      show_widget(*app, WidgetHandles{context.state.config, context.state.widget});
      if (saved.autostart) apply_autostart(app->login_items(), true);
    }
  }
  return config_to_json(saved);
}

Result<ojson> unpair_command(const CommandContext& context, const CommandArgs&) {
  end_browser_sign_in(context.state, [](std::string& s) { s = "idle"; });
  context.state.auth_failed->store(false);
  const Config saved = apply_tracking_change(context.state, [](Config& c) {
    c.device_token.clear();
    c.tracking = false;
    c.pause.reset();
    c.confirm_pending = false;
  });
  return config_to_json(saved);
}

Result<ojson> get_config_command(const CommandContext& context, const CommandArgs&) {
  Config copy = *context.state.config->lock();
  return config_to_json(copy);
}

Result<ojson> set_privacy_command(const CommandContext& context, const CommandArgs& args) {
  bool screenshots = false, ocr = false;
  VANTREL_TRY_ASSIGN(screenshots, args.boolean("screenshots"));
  VANTREL_TRY_ASSIGN(ocr, args.boolean("ocr"));
  return config_to_json(change_settings(*context.state.config, [&](Config& c) {
    c.screenshots = screenshots;
    c.ocr = ocr;
  }));
}

Result<ojson> set_tracking_command(const CommandContext& context, const CommandArgs& args) {
  bool on = false;
  VANTREL_TRY_ASSIGN(on, args.boolean("on"));
  if (on) return config_to_json(apply_tracking_change(context.state, resume_tracking));
  const int64_t now = context.clock->wall_secs();
  return config_to_json(apply_tracking_change(context.state, [now](Config& c) {
    c.tracking = false;
    c.pause = Pause{"manual", std::nullopt, now};
  }));
}

Result<ojson> pause_tracking_command(const CommandContext& context, const CommandArgs& args) {
  std::optional<uint32_t> minutes;
  VANTREL_TRY_ASSIGN(minutes, args.optional_u32("minutes"));
  const int64_t now = context.clock->wall_secs();
  return config_to_json(apply_tracking_change(context.state, [&](Config& c) { set_pause(c, minutes, now); }));
}

Result<ojson> stop_session_command(const CommandContext& context, const CommandArgs&) {
  const int64_t now = context.clock->wall_secs();
  return config_to_json(apply_tracking_change(context.state, [now](Config& c) {
    c.tracking = false;
    c.pause = Pause{"stopped", std::nullopt, now};
  }));
}

Result<ojson> start_session_command(const CommandContext& context, const CommandArgs&) {
  {
    // The pages leave their "signed in, ready to start" view.
    auto connect_state = context.state.connect_state->lock();
    if (*connect_state == "done") *connect_state = "idle";
  }
  return config_to_json(apply_tracking_change(context.state, resume_tracking));
}

Result<ojson> dismiss_extension_prompt_command(const CommandContext& context, const CommandArgs&) {
  return config_to_json(change_settings(*context.state.config, [](Config& c) { c.extension_prompted = true; }));
}

Result<ojson> set_autostart_command(const CommandContext& context, const CommandArgs& args) {
  bool on = false;
  VANTREL_TRY_ASSIGN(on, args.boolean("on"));
  const Config saved = change_settings(*context.state.config, [on](Config& c) { c.autostart = on; });
  if (AppHandlePtr app = context.app()) apply_autostart(app->login_items(), on);
  return config_to_json(saved);
}

}  // namespace vantrel
