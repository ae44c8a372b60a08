#include "shell/listener/app_hook_host.h"

#include <utility>

#include "core/api_client.h"
#include "core/server_url.h"
#include "core/settings.h"
#include "shell/tracking.h"

namespace vantrel {
namespace {

constexpr size_t kLinkTokenMinBytes = 6;
constexpr size_t kLinkTokenMaxBytes = 200;
constexpr std::string_view kLinkTokenPrefix = "vant_";

}  // namespace

AppHookHost::AppHookHost(std::shared_ptr<SharedConfig> config, std::shared_ptr<SharedActivity> activity,
                         std::shared_ptr<AppHandleSlot> app_handle, const Clock& clock)
    : config_(std::move(config)), activity_(std::move(activity)), app_handle_(std::move(app_handle)), clock_(clock) {}

ojson AppHookHost::state() {
  Config copy = *config_->lock();
  return extension_status(*activity_, copy, clock_);
}

ojson AppHookHost::pause(std::optional<uint32_t> minutes) {
  const int64_t now = clock_.wall_secs();  // before any lock
  const Config changed =
      apply_tracking_change(*config_, *activity_, [&](Config& c) { set_pause(c, minutes, now); });
  return extension_status(*activity_, changed, clock_);
}

ojson AppHookHost::resume() {
  const Config changed = apply_tracking_change(*config_, *activity_, resume_tracking);
  return extension_status(*activity_, changed, clock_);
}

nlohmann::json AppHookHost::settings() { return settings_snapshot(*config_->lock()); }

nlohmann::json AppHookHost::apply_settings(std::optional<bool> autostart, std::optional<bool> screenshots,
                                           std::optional<bool> ocr) {
  nlohmann::json reply;
  ConfigSnapshot snapshot;
  {
    auto c = config_->lock();
    if (autostart) c->autostart = *autostart;
    if (screenshots) c->screenshots = *screenshots;
    if (ocr) c->ocr = *ocr;
    reply = settings_snapshot(*c);
    snapshot = serialize_config(*c);
  }
  save_config(snapshot);
  if (autostart) {
    // Switched again even when the value did not change: the login item may
    // have been removed behind our back.
    AppHandlePtr app = *app_handle_->lock();
    if (app) apply_autostart(app->login_items(), *autostart);
  }
  return reply;
}

bool AppHookHost::link(const std::string& token, const std::string& server) {
  std::string server_url, device_token;
  {
    auto c = config_->lock();
    server_url = c->server_url;
    device_token = c->device_token;
  }
  // The extension must be signed in to this very service: its token goes
  // nowhere else.
  const auto configured = validate_server_url(server_url);
  if (!configured) return false;
  const auto given = validate_server_url(server);
  if (!given || *given != *configured) return false;
  if (token.size() < kLinkTokenMinBytes || token.size() > kLinkTokenMaxBytes) return false;
  if (std::string_view(token).substr(0, kLinkTokenPrefix.size()) != kLinkTokenPrefix) return false;
  const HttpClient* client = api_client();
  if (!client) return false;
  ojson body = ojson::object();
  body["token"] = token;
  auto sent = authorized_send(client, device_token,
                              HttpRequest::post(service_url(server_url, "/api/devices/link"), dump_json(body)));
  return sent.has_value();
}

}  // namespace vantrel
