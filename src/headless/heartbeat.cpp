#include "headless/heartbeat.h"

#include <map>
#include <set>
#include <string_view>

#include "core/api_client.h"
#include "core/channel.h"
#include "core/heartbeat_reply.h"
#include "core/threads.h"
#include "core/utf8.h"

namespace vantrel {

namespace {

bool generic_path(const std::string& path) {
  static const std::string kSuffix = "/projects";
  return path.empty() ||
         (path.size() >= kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

// The same filter for the primary session and the agents list.
bool shown_to_service(const SessionObservation& o) {
  return o.source == "probe" && o.state == SessionState::Working && o.working;
}

// The last component of a path, trailing "/" ignored; none for a root and
// for a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<BeatResult> outcome(const char* code) { return BeatResult{std::nullopt, code}; }

}  // namespace

unsigned tool_rank(const std::string& tool) {
  if (tool == "claude-code") return 10;
  if (tool == "cursor") return 8;
  if (tool == "codex" || tool == "aider" || tool == "copilot" || tool == "opencode" || tool == "windsurf" ||
      tool == "gemini-cli")
    return 6;
  return 1;
}

std::string tool_display_name(const std::string& tool) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"claude-code", "Claude Code"}, {"cursor", "Cursor"},       {"codex", "Codex CLI"},
      {"aider", "Aider"},             {"copilot", "GitHub Copilot"}, {"opencode", "OpenCode"},
      {"windsurf", "Windsurf"},       {"gemini-cli", "Gemini CLI"}, {"claude-desktop", "Claude"},
      {"ollama", "Ollama"},
  };
  const auto found = kNames.find(tool);
  return found == kNames.end() ? "AI" : found->second;
}

std::optional<std::string> session_title(const SessionObservation& observation) {
  std::string title;
  if (observation.title) title = trim_unicode_ws(*observation.title);
  if (title.empty() && observation.project_path) {
    if (auto name = path_file_name(*observation.project_path)) title = trim_unicode_ws(*name);
  }
  if (title.empty()) return std::nullopt;
  return truncate_chars(title, kBeatTitleChars);
}

const SessionObservation* pick_primary_session(const std::vector<SessionObservation>& observations) {
  std::map<std::string, std::vector<const SessionObservation*>> groups;
  for (const auto& o : observations) {
    if (!shown_to_service(o)) continue;
    groups[o.project_path.value_or("")].push_back(&o);
  }
  if (groups.empty()) return nullptr;

  const std::vector<const SessionObservation*>* best = nullptr;
  bool best_generic = false;
  unsigned best_rank = 0;
  for (const auto& [path, members] : groups) {
    const bool generic = generic_path(path);
    unsigned rank = 0;
    for (const auto* m : members) rank = std::max(rank, tool_rank(m->tool));
    const bool better = best == nullptr || members.size() < best->size() ||
                        (members.size() == best->size() &&
                         ((!generic && best_generic) || (generic == best_generic && rank > best_rank)));
    if (better) {
      best = &members;
      best_generic = generic;
      best_rank = rank;
    }
  }

  const SessionObservation* chosen = nullptr;
  for (const auto* m : *best) {
    if (chosen == nullptr || m->tokens > chosen->tokens ||
        (m->tokens == chosen->tokens && tool_rank(m->tool) >= tool_rank(chosen->tool)))
      chosen = m;
  }
  return chosen;
}

std::string serialize_heartbeat_request(const HeartbeatRequest& request) {
  ojson body = ojson::object();
  body["state"] = request.state;
  body["until"] = nullptr;
  body["app"] = request.app ? ojson(*request.app) : ojson(nullptr);
  body["title"] = request.title ? ojson(*request.title) : ojson(nullptr);
  ojson done = ojson::array();
  for (const auto& id : request.done) done.push_back(id);
  body["done"] = std::move(done);
  if (!request.agents.empty()) {
    ojson agents = ojson::array();
    for (const auto& agent : request.agents) {
      ojson entry = ojson::object();
      entry["tool"] = agent.tool;
      entry["title"] = agent.title ? ojson(*agent.title) : ojson(nullptr);
      agents.push_back(std::move(entry));
    }
    body["agents"] = std::move(agents);
  }
  return dump_json(body);
}

std::optional<HeartbeatRequest> build_heartbeat_request(const BeatInputs& inputs) {
  static const std::vector<SessionObservation> kNone;
  static const std::vector<std::string> kNoIds;
  const auto& observations = inputs.observations != nullptr ? *inputs.observations : kNone;
  const auto& done = inputs.done != nullptr ? *inputs.done : kNoIds;

  HeartbeatRequest request;
  request.done = done;
  if (const SessionObservation* primary = pick_primary_session(observations)) {
    request.state = "active";
    request.app = tool_display_name(primary->tool);
    request.title = session_title(*primary);
    std::set<std::string> taken;
    for (const auto& o : observations) {
      if (request.agents.size() >= kBeatAgentsMax) break;
      if (!shown_to_service(o) || !taken.insert(o.external_id).second) continue;
      request.agents.push_back(AgentEntry{o.tool, session_title(o)});
    }
    return request;
  }
  if (inputs.last_beat_active || !done.empty() || !inputs.tracking) {
    request.state = "off";
    return request;
  }
  return std::nullopt;
}

void send_heartbeat(const HeartbeatRequest& request, const std::string& server_url, const std::string& device_token,
                    const std::shared_ptr<BeatChannel>& result) {
  auto answer = [&]() -> std::optional<BeatResult> {
    const HttpClient* client = api_client();
    if (client == nullptr) return outcome(kOffline);
    HttpRequest post =
        HttpRequest::post(service_url(server_url, "/api/desktop/heartbeat"), serialize_heartbeat_request(request));
    post.max_response_bytes = kHeartbeatReplyMaxBytes;
    if (device_token.empty()) return outcome(kUnpaired);
    // Runs the update-header rule on every reply and maps statuses to the
    // outcome codes.
    auto reply = authorized_send(client, device_token, std::move(post));
    if (!reply) return BeatResult{std::nullopt, reply.error()};
    auto parsed = parse_heartbeat_response(reply->body);
    if (!parsed) return outcome(kServerError);
    return BeatResult{std::move(parsed->commands), ""};
  }();
  result->try_send(std::move(*answer));
}

std::optional<BeatSent> run_beat(const BeatInputs& inputs) { return run_beat_within(inputs, kBeatWait); }

std::optional<BeatSent> run_beat_within(const BeatInputs& inputs, std::chrono::milliseconds wait) {
  auto request = build_heartbeat_request(inputs);
  if (!request) return std::nullopt;
  BeatSent sent;
  sent.active = request->state == "active";
  sent.built_at_secs = (inputs.clock != nullptr ? *inputs.clock : system_clock()).wall_secs();
  sent.result.outcome = kOffline;

  auto channel = std::make_shared<BeatChannel>(1);
  auto waker = std::make_shared<Waker>();
  auto started = spawn_thread("heartbeat", kStack2MiB, true,
                              [request = std::move(*request), url = inputs.server_url, token = inputs.device_token,
                               channel, waker] {
                                // Closed and woken whichever way the beat ends: the loop
                                // never waits out its limit for a beat that failed. Declared
                                // after the wake, the close comes before it.
                                struct Wakes {
                                  Waker& waker;
                                  ~Wakes() { waker.wake(); }
                                } wakes{*waker};
                                const ClosesChannel<BeatResult> closes(channel);
                                send_heartbeat(request, url, token, channel);
                              });
  if (!started) return sent;

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto got = channel->try_receive()) {
      sent.result = std::move(*got);
      break;
    }
    if (channel->is_closed()) {
      // A result sent just before the close still counts; none: "offline".
      if (auto got = channel->try_receive()) sent.result = std::move(*got);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    waker->wait_for(deadline - now);
  }
  // A beat that answers later finds the channel closed.
  channel->close();
  return sent;
}

}  // namespace vantrel
