#include "core/settings.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "build_settings.h"
#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/utf8.h"

namespace vantrel {

Config default_config() {
  Config c;
  c.server_url = build::kServiceUrl;
  return c;
}

Result<std::optional<Pause>> deserialize_pause(const ojson& value) {
  if (value.is_null()) return std::optional<Pause>{};
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, FieldReader::open(value, {"reason", "until", "at"}, "struct Pause"));
  Pause p;
  VANTREL_TRY_ASSIGN(p.reason, r.string("reason"));
  VANTREL_TRY_ASSIGN(p.until, r.opt_i64("until"));
  VANTREL_TRY_ASSIGN(p.at, r.i64("at"));
  return std::optional<Pause>(std::move(p));
}

namespace {

Result<std::optional<WidgetPos>> read_widget_pos(const ojson& v) {
  if (v.is_null()) return std::optional<WidgetPos>{};
  if (!v.is_array()) return fail("invalid type: " + json_type_phrase(v) + ", expected a tuple of size 2");
  if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
  WidgetPos p;
  VANTREL_TRY_ASSIGN(p.x, json_as_i32(v[0]));
  VANTREL_TRY_ASSIGN(p.y, json_as_i32(v[1]));
  return std::optional<WidgetPos>(p);
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  auto r = FieldReader::open(*value,
                             {"server_url", "device_token", "tracking", "screenshots", "ocr", "privacy_v2",
                              "listener_key", "autostart", "widget_pos", "pause", "confirm_pending",
                              "extension_prompted", "auto_update"},
                             "struct Config");
  if (!r) return fail(r.error());
  Config c = default_config();
  VANTREL_TRY_ASSIGN(c.server_url, r->string("server_url"));
  VANTREL_TRY_ASSIGN(c.device_token, r->string("device_token"));
  VANTREL_TRY_ASSIGN(c.tracking, r->boolean("tracking"));
  VANTREL_TRY_ASSIGN(c.screenshots, r->boolean("screenshots"));
  VANTREL_TRY_ASSIGN(c.ocr, r->boolean("ocr"));
  const auto optional_bool = [&](const char* key, bool absent) -> Result<bool> {
    auto v = r->opt_boolean(key, false);
    if (!v) return fail(v.error());
    return v->value_or(absent);
  };
  VANTREL_TRY_ASSIGN(c.privacy_v2, optional_bool("privacy_v2", false));
  {
    auto key = r->opt_string("listener_key", false);
    if (!key) return fail(key.error());
    c.listener_key = key->value_or("");
  }
  VANTREL_TRY_ASSIGN(c.autostart, optional_bool("autostart", true));
  if (const ojson* pos = r->get("widget_pos")) VANTREL_TRY_ASSIGN(c.widget_pos, read_widget_pos(*pos));
  if (const ojson* pause = r->get("pause")) VANTREL_TRY_ASSIGN(c.pause, deserialize_pause(*pause));
  VANTREL_TRY_ASSIGN(c.confirm_pending, optional_bool("confirm_pending", false));
  VANTREL_TRY_ASSIGN(c.extension_prompted, optional_bool("extension_prompted", false));
  VANTREL_TRY_ASSIGN(c.auto_update, optional_bool("auto_update", true));
  return c;
}

ConfigFileRead read_config_file() {
  ConfigFileRead out;
  auto text = read_whole_file(data_file("config.json"), kConfigFileMaxBytes);
  if (!text) {
    out.kind = text.error() == ENOENT ? ConfigFileRead::Kind::missing : ConfigFileRead::Kind::unreadable;
    out.error = std::strerror(text.error());
    return out;
  }
  if (!is_valid_utf8(*text)) {
    out.kind = ConfigFileRead::Kind::unreadable;
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    out.kind = ConfigFileRead::Kind::unparsable;
    out.error = parsed.error();
    return out;
  }
  out.kind = ConfigFileRead::Kind::ok;
  out.config = std::move(*parsed);
  return out;
}

ojson pause_to_json(const Pause& p) {
  ojson j = ojson::object();
  j["reason"] = p.reason;
  j["until"] = p.until ? ojson(*p.until) : ojson(nullptr);
  j["at"] = p.at;
  return j;
}

ojson config_to_json(const Config& c) {
  ojson j = ojson::object();
  j["server_url"] = c.server_url;
  j["device_token"] = c.device_token;
  j["tracking"] = c.tracking;
  j["screenshots"] = c.screenshots;
  j["ocr"] = c.ocr;
  j["privacy_v2"] = c.privacy_v2;
  j["listener_key"] = c.listener_key;
  j["autostart"] = c.autostart;
  j["widget_pos"] = c.widget_pos ? ojson::array({c.widget_pos->x, c.widget_pos->y}) : ojson(nullptr);
  j["pause"] = c.pause ? pause_to_json(*c.pause) : ojson(nullptr);
  j["confirm_pending"] = c.confirm_pending;
  j["extension_prompted"] = c.extension_prompted;
  j["auto_update"] = c.auto_update;
  return j;
}

std::string config_to_pretty_json(const Config& c) { return dump_json(config_to_json(c), 2); }
std::string config_to_compact_json(const Config& c) { return dump_json(config_to_json(c)); }

namespace {
std::atomic<uint64_t> g_generation{0};
std::mutex g_config_file_mutex;
uint64_t g_last_written = 0;
}  // namespace

ConfigSnapshot serialize_config(const Config& config) {
  ConfigSnapshot snap;
  snap.generation = g_generation.fetch_add(1) + 1;
  try {
    snap.text = config_to_pretty_json(config);
  } catch (...) {
    snap.text.reset();
  }
  return snap;
}

Status save_config(const ConfigSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(g_config_file_mutex);
  if (snapshot.generation <= g_last_written) return {};
  Status written = snapshot.text ? write_file_privately(data_file("config.json"), *snapshot.text)
                                 : Status(fail("the settings could not be rendered"));
  g_last_written = snapshot.generation;
  return written;
}

nlohmann::json settings_snapshot(const Config& c) {
  return nlohmann::json{{"autostart", c.autostart}, {"ocr", c.ocr}, {"screenshots", c.screenshots}};
}

void apply_autostart(LoginItems& login_items, bool on) {
  const Status result = on ? login_items.enable() : login_items.disable();
  if (!result) agent_log(std::string("autostart ") + (on ? "enable" : "disable") + ": " + result.error());
}

}  // namespace vantrel
