#include "core/config_loader.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "build_settings.h"
#include "core/agent_log.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/secure_random.h"
#include "core/server_url.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

// A file that exists but can't be used is kept for the user: the first save
// would otherwise overwrite the device token it may still hold.
void move_aside(const std::string& reason) {
  const std::string stamp = format_utc(system_clock().wall_secs(), "%Y%m%dT%H%M%S");
  const std::filesystem::path kept = data_file("config.bad-" + stamp + ".json");
  std::error_code ec;
  std::filesystem::rename(data_file("config.json"), kept, ec);
  if (ec)
    agent_log("config.json unreadable (" + reason + ") — not kept: moving it to " + kept.string() + " failed (" +
              ec.message() + ")");
  else
    agent_log("config.json unreadable (" + reason + ") — kept as " + kept.string());
}

void save(const Config& config) { save_config(serialize_config(config)); }

}  // namespace

Config load_config() {
  Config config = default_config();
  ConfigFileRead read = read_config_file();
  switch (read.kind) {
    case ConfigFileRead::Kind::ok:
      config = std::move(read.config);
      break;
    case ConfigFileRead::Kind::unreadable:
    case ConfigFileRead::Kind::unparsable:
      move_aside(read.error);
      break;
    case ConfigFileRead::Kind::missing:
      break;
  }

  if (config.listener_key.empty()) {
    // A failing random source leaves the key empty; the next start tries again.
    if (auto hex = secure_random_hex(24)) {
      config.listener_key = "vrq_" + *hex;
      save(config);
    }
  }

  if (!config.privacy_v2) {
    config.privacy_v2 = true;
    save(config);
  }

  if (!validate_server_url(config.server_url)) {
    const std::string shown = escape_controls(url_without_credentials(config.server_url));
    const std::string line = "[config] stored server URL " + shown + " isn't https — signed out; pair again\n";
    std::fputs(line.c_str(), stderr);
    config.server_url = build::kServiceUrl;
    config.device_token.clear();
    save(config);
  } else {
    // Requests are built from the stored text, so white space around it
    // would break every one of them; a trailing "/" is harmless and stays.
    std::string trimmed = trim_unicode_ws(config.server_url);
    if (trimmed != config.server_url) {
      config.server_url = std::move(trimmed);
      save(config);
    }
  }

  std::string web = web_base_url(config.server_url);
  if (web != config.server_url) {
    config.server_url = std::move(web);
    save(config);
  }
  return config;
}

}  // namespace vantrel
