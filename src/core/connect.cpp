#include "core/connect.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/agent_log.h"
#include "core/failure_hooks.h"
#include "core/http_client.h"
#include "core/server_url.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/linux/host_name.h"

extern char** environ;

namespace vantrel {
namespace {

constexpr const char* kClaimPath = "/api/devices/claim";
// A computer name is short; anything beyond this is not read.
constexpr size_t kCommandOutputCap = 64 * 1024;

// Runs a program found on PATH with stdin and stderr on /dev/null; its
// standard output when it exited with status 0.
std::optional<std::string> run_for_output(const char* program, char* const argv[]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kCommandOutputCap - out.size();
    out.append(buf, std::min(static_cast<size_t>(n), room));
  }
  close(fds[0]);
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

[[maybe_unused]] std::optional<std::string> scutil_computer_name() {
  char program[] = "scutil";
  char get[] = "--get";
  char key[] = "ComputerName";
  char* const argv[] = {program, get, key, nullptr};
  return run_for_output("scutil", argv);
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The failed-status text of the claim request.
std::string status_error_text(long status, const std::string& url) {
  const char* kind = status >= 400 && status <= 499   ? "HTTP status client error"
                     : status >= 500 && status <= 599 ? "HTTP status server error"
                                                      : "HTTP status error";
  return std::string(kind) + " (" + status_with_reason(status) + ") for url (" + url_without_credentials(url) + ")";
}

// Only the current attempt speaks for the sign-in: a sign-out raises the
// attempt under the same lock, so a late outcome can't overwrite its state.
void set_connect_state(const ConnectInputs& inputs, const char* value) {
  auto locked = inputs.connect_state->lock();
  if (inputs.connect_attempt->load() == inputs.attempt) *locked = value;
}

}  // namespace

DeviceNameSources system_device_name_sources() {
  DeviceNameSources sources;
#if defined(__APPLE__)
  sources.computer_name = scutil_computer_name;
#else
  // Elsewhere the computer's name is its host name.
  sources.computer_name = platform::host_name;
#endif
  sources.env = environment_value;
  return sources;
}

std::string device_name(const DeviceNameSources& sources) {
  if (sources.computer_name) {
    if (std::optional<std::string> out = sources.computer_name(); out && is_valid_utf8(*out)) {
      std::string trimmed = trim_unicode_ws(*out);
      if (!trimmed.empty()) return trimmed;
    }
  }
  if (!sources.env) return kFallbackDeviceName;
  std::optional<std::string> value = sources.env("COMPUTERNAME");
  if (!value || !is_valid_utf8(*value)) value = sources.env("HOSTNAME");
  if (!value || !is_valid_utf8(*value)) return kFallbackDeviceName;
  if (trim_unicode_ws(*value).empty()) return kFallbackDeviceName;
  return *value;
}

const char* claim_os_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string claim_request_body(const std::string& code, const std::string& name, const char* os) {
  ojson body = ojson::object();
  body["code"] = code;
  body["name"] = name;
  body["os"] = os;
  return dump_json(body);
}

std::string poll_request_body(const std::string& code) {
  ojson body = ojson::object();
  body["code"] = code;
  return dump_json(body);
}

PollVerdict read_poll_reply(std::string_view body) {
  PollVerdict verdict;
  const ojson reply = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return verdict;
  const auto status = reply.find("status");
  if (status == reply.end() || !status->is_string() || status->get<std::string>() != "ready") return verdict;
  verdict.ready = true;
  const auto token = reply.find("token");
  if (token == reply.end() || !token->is_string()) return verdict;
  // A token that can't travel in a header would be refused by every later
  // request: it is no token at all.
  std::string text = token->get<std::string>();
  if (is_header_safe_token(text)) verdict.token = std::move(text);
  return verdict;
}

void run_connect_claim(ConnectInputs inputs, ConnectOptions options) {
  HttpClientOptions client_options;
  client_options.timeout = options.request_timeout;
  Result<std::shared_ptr<HttpClient>> built = HttpClient::build(std::move(client_options));
  if (!built) fatal("connect: couldn't build the HTTP client (" + built.error() + ")");
  const HttpClient& client = **built;

  const std::string name = device_name(options.name_sources ? *options.name_sources : system_device_name_sources());
  const std::string base = without_trailing_slashes(inputs.base_url);
  const std::string url = base + kClaimPath;

  HttpRequest claim = HttpRequest::post(url, claim_request_body(inputs.code, name));
  claim.body_unused = true;
  HttpResult claimed = client.send(claim);
  if (!claimed) {
    inputs.reply.set_value(fail("can't reach " + url_without_credentials(base) + ": " + claimed.error().message));
    return;
  }
  if (!claimed->success()) {
    inputs.reply.set_value(fail(status_error_text(claimed->status, url)));
    return;
  }
  inputs.reply.set_value(Status{});

  HttpRequest poll_request = HttpRequest::post(url, poll_request_body(inputs.code));
  poll_request.max_response_bytes = kClaimPollReplyMaxBytes;
  std::optional<std::string> token;
  bool ready = false;
  for (uint32_t poll = 1; poll <= options.max_polls && !ready; ++poll) {
    std::this_thread::sleep_for(options.poll_interval);
    // A newer attempt owns the sign-in now.
    if (inputs.connect_attempt->load() != inputs.attempt) return;
    HttpResult reply = client.send(poll_request);
    if (!reply) continue;
    if (reply->status == 404) {
      agent_log("connect: claim expired/consumed before this app could collect it");
      set_connect_state(inputs, "expired");
      return;
    }
    PollVerdict verdict = read_poll_reply(reply->body);
    ready = verdict.ready;
    token = std::move(verdict.token);
  }
  if (!ready) {
    agent_log("connect: poll timed out after 15min");
    set_connect_state(inputs, "expired");
    return;
  }
  if (!token) {
    agent_log("connect: ready reply without a token");
    set_connect_state(inputs, "expired");
    return;
  }

  ConfigSnapshot saved;
  {
    auto config = inputs.config->lock();
    // Signed out (or a newer attempt began) while the last poll was on its
    // way: the token is no longer wanted.
    if (inputs.connect_attempt->load() != inputs.attempt) return;
    config->device_token = *token;
    config->tracking = false;
    config->confirm_pending = true;
    saved = serialize_config(*config);
  }
  save_config(saved);
  inputs.auth_failed->store(false);
  agent_log("connect: signed in, waiting to start");
  set_connect_state(inputs, "done");
  if (inputs.app) inputs.app->show_widget();
  bool autostart = false;
  {
    auto config = inputs.config->lock();
    autostart = config->autostart;
  }
  if (autostart && inputs.app) apply_autostart(inputs.app->login_items(), true);
}

}  // namespace vantrel
