// The settings record of config.json, its file forms and its writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace vantrel {

struct Pause {
  std::string reason;  // "manual", "1hour", "{}min" or "stopped"
  std::optional<int64_t> until;  // epoch seconds; none: no end
  int64_t at = 0;  // epoch seconds

  bool operator==(const Pause&) const = default;
};

struct WidgetPos {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WidgetPos&) const = default;
};

// The defaults of a default-constructed Config are those without a file.
struct Config;
// The `config` handle: the settings under their own lock.
using SharedConfig = Guarded<Config>;

struct Config {
  std::string server_url;  // filled with the built-in service URL by default_config()
  std::string device_token;
  bool tracking = false;
  bool screenshots = true;
  bool ocr = true;
  bool privacy_v2 = true;
  std::string listener_key;
  bool autostart = true;
  std::optional<WidgetPos> widget_pos;
  std::optional<Pause> pause;
  bool confirm_pending = false;
  bool extension_prompted = false;
  bool auto_update = true;

  bool operator==(const Config&) const = default;
};

// The settings used when there is no file (or it can't be used).
Config default_config();

// Reads the text of config.json strictly (object or array form).
Result<Config> parse_config(std::string_view text);
Result<std::optional<Pause>> deserialize_pause(const ojson& value);

// What reading config.json found.
// A larger config.json is not a settings file; it is read as unreadable.
inline constexpr size_t kConfigFileMaxBytes = 1048576;

struct ConfigFileRead {
  enum class Kind { missing, unreadable, unparsable, ok } kind = Kind::missing;
  Config config;      // when ok
  std::string error;  // when unreadable or unparsable
};
ConfigFileRead read_config_file();

ojson config_to_json(const Config& config);
ojson pause_to_json(const Pause& pause);
// The file form: two-space indentation, no final line feed.
std::string config_to_pretty_json(const Config& config);
// The compact form the web interface receives.
std::string config_to_compact_json(const Config& config);

struct ConfigSnapshot {
  std::optional<std::string> text;  // none when rendering failed
  uint64_t generation = 0;
};

// Call while holding the config lock: generation order is the order of changes.
ConfigSnapshot serialize_config(const Config& config);
// Writes the snapshot to config.json unless a newer one was written already
// (which counts as saved). Most callers drop a failure: memory stays
// authoritative and the next change writes again.
Status save_config(const ConfigSnapshot& snapshot);

// {"autostart", "ocr", "screenshots"} for the browser extension.
nlohmann::json settings_snapshot(const Config& config);

// The start-at-login registration, which the shell provides.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};
void apply_autostart(LoginItems& login_items, bool on);

}  // namespace vantrel
