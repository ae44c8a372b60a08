#include "core/heartbeat.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/agent_log.h"
#include "core/api_client.h"
#include "core/encoding/png_data_url.h"
#include "core/heartbeat_reply.h"
#include "core/http_client.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr const char* kHeartbeatPath = "/api/desktop/heartbeat";
constexpr const char* kIconsPath = "/api/desktop/icons";

ojson cut_text(const std::string& text, size_t max_chars) {
  return ojson(truncate_chars(make_valid_utf8(text), max_chars));
}

}  // namespace

// ---- the reply records ----

Result<Command> deserialize_command(const ojson& value) {
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, FieldReader::open(value, {"id", "kind", "minutes"}, "struct Command"));
  Command command;
  VANTREL_TRY_ASSIGN(command.id, r.string("id"));
  VANTREL_TRY_ASSIGN(command.kind, r.string("kind"));
  if (const ojson* minutes = r.get("minutes"); minutes != nullptr && !minutes->is_null()) {
    VANTREL_TRY_ASSIGN(command.minutes, json_as_u32(*minutes));
  }
  return command;
}

Result<std::optional<ProjectPrompt>> deserialize_project_prompt(const ojson& value) {
  if (value.is_null()) return std::optional<ProjectPrompt>();
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, FieldReader::open(value, {"id", "name"}, "struct ProjectPrompt"));
  ProjectPrompt prompt;
  VANTREL_TRY_ASSIGN(prompt.id, r.string("id"));
  VANTREL_TRY_ASSIGN(prompt.name, r.string("name"));
  return std::optional<ProjectPrompt>(std::move(prompt));
}

Result<HeartbeatResponse> deserialize_heartbeat_response(const ojson& value) {
  FieldReader r;
  VANTREL_TRY_ASSIGN(r, FieldReader::open(value, {"commands", "prompt"}, "struct HeartbeatResponse"));
  HeartbeatResponse response;
  const ojson* commands = r.get("commands");
  if (commands == nullptr) return fail("missing field `commands`");
  if (!commands->is_array()) return fail("invalid type: " + json_type_phrase(*commands) + ", expected a sequence");
  for (const ojson& element : *commands) {
    Command command;
    VANTREL_TRY_ASSIGN(command, deserialize_command(element));
    response.commands.push_back(std::move(command));
  }
  if (const ojson* prompt = r.get("prompt"); prompt != nullptr) {
    VANTREL_TRY_ASSIGN(response.prompt, deserialize_project_prompt(*prompt));
  }
  return response;
}

Result<HeartbeatResponse> parse_heartbeat_response(std::string_view body) {
  ojson value;
  VANTREL_TRY_ASSIGN(value, parse_json_strict(body));
  return deserialize_heartbeat_response(value);
}

// ---- the request body ----

ojson heartbeat_request(const StatusSnapshot& snapshot, const std::optional<Pause>& stored_pause,
                        const std::vector<std::string>& done_ids) {
  const bool live = snapshot.state == "active" || snapshot.state == "idle";
  ojson body = ojson::object();
  body["state"] = snapshot.state;
  body["until"] = stored_pause && stored_pause->until ? ojson(*stored_pause->until) : ojson(nullptr);
  body["app"] = live && snapshot.current_app ? cut_text(*snapshot.current_app, kHeartbeatAppChars) : ojson(nullptr);
  body["title"] =
      live && snapshot.current_title ? cut_text(*snapshot.current_title, kHeartbeatTitleChars) : ojson(nullptr);
  ojson done = ojson::array();
  for (const std::string& id : done_ids) done.push_back(id);
  body["done"] = std::move(done);
  return body;
}

// ---- the thread ----

Heartbeat::Heartbeat(HeartbeatShared shared, HeartbeatOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

const HttpClient* Heartbeat::client() const { return options_.client != nullptr ? options_.client : api_client(); }

int64_t Heartbeat::sleep_secs() const {
  return backoff_sleep_secs(kHeartbeatPeriodSecs, backoff_secs_, options_.clock->wall_ns());
}

void Heartbeat::run() {
  if (!shared_.running->load()) return;
  for (;;) {
    if (!sleep_unless_stopped(options_.second * sleep_secs(), *shared_.running, options_.waker.get())) return;
    cycle();
    if (!shared_.running->load()) return;
  }
}

void Heartbeat::cycle() {
  if (shared_.auth_failed->load()) return;
  Config copy;
  {
    auto config = shared_.config->lock();
    copy = *config;
  }
  if (copy.device_token.empty()) return;

  const int64_t now = options_.clock->wall_secs();
  StatusSnapshot snapshot;
  {
    auto activity = shared_.activity->lock();
    snapshot = status_snapshot(*activity, now, copy.tracking, copy.pause);
  }
  HttpRequest request = HttpRequest::post(service_url(copy.server_url, kHeartbeatPath),
                                          dump_json(heartbeat_request(snapshot, copy.pause, done_ids_)));
  request.max_response_bytes = kHeartbeatReplyMaxBytes;
  Result<HttpResponse> reply = authorized_send(client(), copy.device_token, std::move(request));

  std::optional<HeartbeatResponse> parsed;
  if (!reply) {
    if (reply.error() == kOffline) {
      backoff_secs_ = std::min<int64_t>(std::max<int64_t>(backoff_secs_, 15) * 2, kHeartbeatMaxBackoffSecs);
    } else if (reply.error() == kSignedOut) {
      shared_.auth_failed->store(true);
      // The same verdict for a token that can't travel in a header, but
      // nothing was sent then.
      agent_log(is_header_safe_token(copy.device_token)
                    ? "heartbeat rejected with 401 — pairing invalid; parked until re-pair"
                    : "heartbeat not sent: the stored device token can't be sent in a header — pairing invalid; "
                      "parked until re-pair");
    } else {
      backoff_secs_ = 0;
    }
  } else {
    backoff_secs_ = 0;
    if (auto response = parse_heartbeat_response(reply->body)) parsed = std::move(*response);
  }

  if (parsed) {
    {
      auto prompt = shared_.project_prompt->lock();
      *prompt = parsed->prompt;
    }
    std::vector<std::string> acknowledged;
    for (const Command& command : parsed->commands) {
      acknowledged.push_back(command.id);
      act_on(command, now);
    }
    done_ids_ = std::move(acknowledged);
  }

  upload_icons(copy.server_url, copy.device_token);
}

void Heartbeat::act_on(const Command& command, int64_t now_secs) {
  if (command.kind == "pause") {
    ConfigSnapshot saved;
    {
      auto config = shared_.config->lock();
      set_pause(*config, command.minutes, now_secs);
      saved = serialize_config(*config);
    }
    save_config(saved);
    auto activity = shared_.activity->lock();
    clear_live_streak(*activity);
  } else if (command.kind == "resume") {
    ConfigSnapshot saved;
    bool tracking = false;
    {
      auto config = shared_.config->lock();
      config->tracking = !config->device_token.empty();
      config->pause.reset();
      config->confirm_pending = false;
      tracking = config->tracking;
      saved = serialize_config(*config);
    }
    save_config(saved);
    if (!tracking) {
      auto activity = shared_.activity->lock();
      clear_live_streak(*activity);
    }
  } else {
    agent_log("heartbeat: ignoring unknown command " + escape_controls(command.kind));
  }
}

void Heartbeat::upload_icons(const std::string& server_url, const std::string& device_token) {
  std::vector<std::pair<std::string, std::string>> waiting;
  {
    auto icons = shared_.icons->lock();
    for (auto it = sent_icons_.begin(); it != sent_icons_.end();) {
      if (icons->count(*it) == 0) {
        it = sent_icons_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [key, value] : *icons) {
      if (waiting.size() >= kIconsPerBeat) break;
      if (sent_icons_.count(key) == 0) waiting.emplace_back(key, value);
    }
  }
  const std::string_view prefix = kPngDataUrlPrefix;
  for (const auto& [key, value] : waiting) {
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) {
      sent_icons_.insert(key);
      continue;
    }
    ojson body = ojson::object();
    body["key"] = "app:" + key;
    body["png"] = value.substr(prefix.size());
    HttpRequest post = HttpRequest::post(service_url(server_url, kIconsPath), dump_json(body));
    post.body_unused = true;
    Result<HttpResponse> reply = authorized_send(client(), device_token, std::move(post));
    // Unreachable: offered again at a later beat.
    if (!reply && reply.error() == kOffline) continue;
    sent_icons_.insert(key);
  }
}

void run_heartbeat(HeartbeatShared shared) { Heartbeat(std::move(shared)).run(); }

}  // namespace vantrel
