#include "shell/commands/session_commands.h"

#include <exception>
#include <utility>

#include "core/tracked_time.h"

namespace vantrel {
namespace {

constexpr const char* kOverridesPath = "/api/desktop/overrides";
constexpr const char* kProjectPromptPath = "/api/extension/project-prompt";
constexpr int64_t kLastHourMs = 3600000;

// The two settings every service call needs, copied out of `config` so that
// no lock is held across the request.
struct ServiceAccess {
  std::string server_url;
  std::string device_token;
};

ServiceAccess copy_service_access(SharedConfig& shared) {
  auto config = shared.lock();
  return ServiceAccess{config->server_url, config->device_token};
}

// The network part of a command. Whatever goes wrong inside it beyond the
// outcome codes the page knows reaches the page as "offline".
template <class Body>
auto blocking_part(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return fail(kOffline);
  }
}

// POST of the project-question answer. Made here rather than through
// authorized_send: the update header of its reply is not looked at.
Result<std::string> post_project_prompt_answer(const HttpClient* client, const ServiceAccess& access,
                                               const std::string& id, bool accept) {
  if (access.device_token.empty()) return fail(kUnpaired);
  ojson body = ojson::object();
  body["accept"] = accept;
  body["id"] = id;
  if (client == nullptr) return fail(kOffline);
  HttpRequest request = HttpRequest::post(service_url(access.server_url, kProjectPromptPath), dump_json(body));
  // A token that could split the header is never sent, as everywhere else.
  if (!set_bearer_token(request, access.device_token)) return fail(kSignedOut);
  HttpResult reply = client->send(request);
  if (!reply) return fail(kOffline);
  if (reply->status == 409) return std::string("taken");
  if (reply->status == 401) return fail(kSignedOut);
  if (!reply->success()) return fail(kServerError);
  const ojson value = ojson::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(kServerError);
  if (value.is_object()) {
    const auto status = value.find("status");
    if (status != value.end() && status->is_string()) return status->get<std::string>();
  }
  return std::string("accepted");
}

}  // namespace

Result<ojson> session_detail(const AppState& state, std::optional<int64_t> since_ms,
                             const std::vector<std::string>& have_icons, const ServiceCallEnv& env) {
  const ServiceAccess access = copy_service_access(*state.config);
  int64_t since = 0;
  if (since_ms) {
    since = *since_ms;
  } else {
    std::optional<int64_t> streak_start;
    {
      auto activity = state.activity->lock();
      streak_start = activity->streak_start;
    }
    since = streak_start ? *streak_start * 1000 : env.clock->wall_ms() - kLastHourMs;
  }
  const int64_t day = local_midnight_ms(env.clock->wall_secs());

  Result<ojson> reply = blocking_part([&] {
    return fetch_session_summary(env.client(), access.server_url, access.device_token, since, day, have_icons);
  });
  if (!reply) return reply;
  // Only a summary of today holds today's seconds; a session's or any other
  // scope's figure would overwrite them with a smaller count.
  if (since_ms && *since_ms == day) store_tracked_sec(*state.today, *reply, day, *env.clock);
  return reply;
}

Result<ojson> correct_activity(const AppState& state, const ojson& body, const ServiceCallEnv& env) {
  const ServiceAccess access = copy_service_access(*state.config);
  Status sent = blocking_part([&]() -> Status {
    const HttpClient* client = env.client();
    if (client == nullptr) return fail(kOffline);
    HttpRequest request = HttpRequest::post(service_url(access.server_url, kOverridesPath), dump_json(body));
    Result<HttpResponse> reply = authorized_send(client, access.device_token, std::move(request));
    // Any 2xx is an accepted correction; its body is not read.
    if (!reply) return fail(reply.error());
    return {};
  });
  if (!sent) return fail(sent.error());
  return ojson(nullptr);
}

Result<ojson> answer_project_prompt(const AppState& state, const std::string& id, bool accept,
                                    const ServiceCallEnv& env) {
  const ServiceAccess access = copy_service_access(*state.config);
  Result<std::string> answer =
      blocking_part([&] { return post_project_prompt_answer(env.client(), access, id, accept); });
  if (!answer) return fail(answer.error());
  // "taken": someone else answered first and the question stays. Otherwise
  // the question is settled, but only this one: the heartbeat may have put
  // another in its place meanwhile.
  if (*answer != "taken") {
    auto prompt = state.project_prompt->lock();
    if (*prompt && (*prompt)->id == id) prompt->reset();
  }
  return ojson(*answer);
}

}  // namespace vantrel
