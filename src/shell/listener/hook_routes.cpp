#include "shell/listener/hook_routes.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr const char* kJsonType = "application/json";

HookReply text_reply(int status, std::string body) { return HookReply{status, kTextType, false, std::move(body)}; }
HookReply extension_text_reply(std::string body) { return HookReply{200, kTextType, true, std::move(body)}; }

// The reply form sorts keys; the host's status object keeps its own order.
nlohmann::json sorted(const ojson& value) { return nlohmann::json::parse(dump_json(value)); }

const std::string* first_header(const HookRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (ascii_iequal(key, name)) return &value;
  return nullptr;
}

// Only a name of this listener itself, with its port: a page whose own DNS
// name was pointed at 127.0.0.1 still sends its own name here.
bool host_names_listener(const std::string* host, int port) {
  if (host == nullptr) return false;
  const std::string suffix = ":" + std::to_string(port);
  if (host->size() <= suffix.size() || host->compare(host->size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string_view name(host->data(), host->size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || ascii_iequal(name, "localhost");
}

bool origin_is_extension(const std::string* origin) {
  if (origin == nullptr) return true;
  for (std::string_view prefix : {"chrome-extension://", "moz-extension://", "safari-web-extension://"})
    if (origin->compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// The same time whether the values differ in their first byte or their last.
bool key_is_valid(const std::string& listener_key, const std::string* given) {
  if (listener_key.empty() || given == nullptr || given->size() != listener_key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < listener_key.size(); ++i)
    diff |= static_cast<unsigned char>(listener_key[i] ^ (*given)[i]);
  return diff == 0;
}

std::string read_body(const HookRequest& request, size_t limit) {
  return request.read_body ? request.read_body(limit) : std::string();
}

// The object of a request body; every body is one JSON object.
Result<FieldReader> open_body(const ojson& value, std::initializer_list<std::string_view> fields) {
  return FieldReader::open(value, fields, "an object", /*allow_array=*/false);
}

struct PauseRequest {
  std::optional<uint32_t> minutes;
};
Result<PauseRequest> parse_pause_request(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, open_body(value, {"minutes"}));
  PauseRequest out;
  if (const ojson* m = r.get("minutes"); m && !m->is_null()) VANTREL_TRY_ASSIGN(out.minutes, json_as_u32(*m));
  return out;
}

struct SettingsPatch {
  std::optional<bool> autostart, screenshots, ocr;
};
Result<SettingsPatch> parse_settings_patch(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, open_body(value, {"autostart", "screenshots", "ocr"}));
  SettingsPatch out;
  VANTREL_TRY_ASSIGN(out.autostart, r.opt_boolean("autostart"));
  VANTREL_TRY_ASSIGN(out.screenshots, r.opt_boolean("screenshots"));
  VANTREL_TRY_ASSIGN(out.ocr, r.opt_boolean("ocr"));
  return out;
}

struct LinkRequest {
  std::string token;
  std::string server;
};
Result<LinkRequest> parse_link_request(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, open_body(value, {"token", "server"}));
  LinkRequest out;
  VANTREL_TRY_ASSIGN(out.token, r.string("token"));
  std::optional<std::string> server;
  VANTREL_TRY_ASSIGN(server, r.opt_string("server"));
  out.server = server.value_or("");
  return out;
}

Result<WebAiObservation> parse_web_ai(const ojson& value) {
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, open_body(value, {"tool", "external_id", "state", "title", "elapsedSec"}));
  WebAiObservation out;
  VANTREL_TRY_ASSIGN(out.tool, r.string("tool"));
  VANTREL_TRY_ASSIGN(out.external_id, r.string("external_id"));
  VANTREL_TRY_ASSIGN(out.state, r.string("state"));
  VANTREL_TRY_ASSIGN(out.title, r.opt_string("title"));
  VANTREL_TRY_ASSIGN(out.elapsed_sec, r.opt_u64("elapsedSec"));
  return out;
}

void stamp(std::atomic<int64_t>* at, const Clock& clock) {
  if (at) at->store(clock.wall_secs());
}

HookReply keyed_route(const HookRequest& request, const HookContext& context) {
  const std::string& m = request.method;
  const std::string& t = request.target;
  HookHost& host = *context.host;
  if (m == "GET" && t == "/state") return hook_response(sorted(host.state()));
  if (m == "GET" && t == "/settings") return hook_response(host.settings());
  if (m == "POST" && t == "/resume") return hook_response(sorted(host.resume()));
  if (m == "POST" && t == "/settings") {
    const auto patch = parse_settings_patch(read_body(request, kSettingsBodyLimit));
    if (!patch || (!patch->autostart && !patch->screenshots && !patch->ocr))
      return text_reply(400, "expected autostart, screenshots, or ocr");
    return hook_response(host.apply_settings(patch->autostart, patch->screenshots, patch->ocr));
  }
  if (m == "POST" && t == "/pause") {
    const auto pause = parse_pause_request(read_body(request, kPauseBodyLimit));
    if (!pause || (pause->minutes && (*pause->minutes < 1 || *pause->minutes > 1440)))
      return text_reply(400, "minutes must be 1–1440 or null");
    return hook_response(sorted(host.pause(pause->minutes)));
  }
  // POST /tab: the extension is told "ok" whatever became of its report.
  if (auto event = parse_tab_event(read_body(request, kTabBodyLimit))) {
    auto [tab, observation] = tab_event_records(std::move(*event));
    if (tab && context.tab_sender) context.tab_sender->try_send(std::move(*tab));
    if (observation && context.ai_sender) context.ai_sender->try_send(std::move(*observation));
  }
  return extension_text_reply("ok");
}

bool is_keyed_route(const std::string& method, const std::string& target) {
  if (method == "GET") return target == "/state" || target == "/settings";
  if (method == "POST")
    return target == "/settings" || target == "/pause" || target == "/resume" || target == "/tab";
  return false;
}

}  // namespace

bool hook_route_reads_body(const std::string& method, const std::string& target) {
  return method == "POST" && (target == "/link" || target == "/settings" || target == "/pause" || target == "/tab");
}

Result<TabEvent> parse_tab_event(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, open_body(value, {"host", "path", "title", "text", "clear", "ai"}));
  TabEvent out;
  VANTREL_TRY_ASSIGN(out.host, r.opt_string("host"));
  VANTREL_TRY_ASSIGN(out.path, r.opt_string("path"));
  VANTREL_TRY_ASSIGN(out.title, r.opt_string("title"));
  VANTREL_TRY_ASSIGN(out.text, r.opt_string("text"));
  std::optional<bool> clear;
  VANTREL_TRY_ASSIGN(clear, r.opt_boolean("clear", /*null_is_absent=*/false));
  out.clear = clear.value_or(false);
  if (const ojson* ai = r.get("ai"); ai && !ai->is_null()) VANTREL_TRY_ASSIGN(out.ai, parse_web_ai(*ai));
  return out;
}

std::pair<std::optional<TabRecord>, std::optional<SessionObservation>> tab_event_records(TabEvent event) {
  std::optional<TabRecord> tab;
  if (event.clear) {
    tab = TabRecord{};
  } else if (event.host) {
    std::optional<std::string> text;
    if (event.text) text = truncate_chars(*event.text, kTabTextMaxChars);
    tab = TabRecord{std::move(event.host), std::move(event.path), std::move(event.title), std::move(text)};
  }
  std::optional<SessionObservation> observation;
  if (event.ai) {
    SessionObservation o;
    if (event.ai->elapsed_sec) o.elapsed_sec = std::min(*event.ai->elapsed_sec, kWebAiElapsedMaxSec);
    o.tool = std::move(event.ai->tool);
    o.external_id = std::move(event.ai->external_id);
    o.title = std::move(event.ai->title);
    o.source = "extension";
    o.working = event.ai->state == "working";
    o.state = o.working ? SessionState::Working : SessionState::Running;
    observation = std::move(o);
  }
  return {std::move(tab), std::move(observation)};
}

HookReply hook_response(const nlohmann::json& value) { return HookReply{200, kJsonType, true, dump_json(value)}; }

HookReply handle_hook_request(const HookRequest& request, const HookContext& context) {
  if (!host_names_listener(first_header(request, "Host"), context.port)) return text_reply(403, "forbidden");
  if (!origin_is_extension(first_header(request, "Origin"))) return text_reply(403, "forbidden");
  const bool keyed = key_is_valid(context.listener_key, first_header(request, "x-vantrel-key"));
  const Clock& clock = *context.clock;

  if (request.method == "GET" && request.target == "/ping") {
    stamp(context.ping_at.get(), clock);
    if (keyed) stamp(context.keyed_ping_at.get(), clock);
    return extension_text_reply("vantrel-agent");
  }
  if (request.method == "POST" && request.target == "/link") {
    const auto link = parse_link_request(read_body(request, kLinkBodyLimit)).value_or(LinkRequest{});
    if (context.listener_key.empty() || !context.host->link(link.token, link.server))
      return text_reply(403, "forbidden");
    stamp(context.keyed_ping_at.get(), clock);
    nlohmann::json reply = nlohmann::json::object();
    reply["key"] = context.listener_key;
    return hook_response(reply);
  }
  if (!is_keyed_route(request.method, request.target)) return text_reply(404, "not found");
  if (!keyed) {
    stamp(context.ping_at.get(), clock);
    return text_reply(401, "missing or invalid key");
  }
  stamp(context.keyed_ping_at.get(), clock);
  return keyed_route(request, context);
}

}  // namespace vantrel
