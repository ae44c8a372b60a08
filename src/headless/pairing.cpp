#include "headless/pairing.h"

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config_loader.h"
#include "core/connect.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/http_client.h"
#include "core/secure_random.h"
#include "core/server_url.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace vantrel {

namespace {

// The headless agent signs in as a Linux server wherever it was built.
constexpr const char* kHeadlessOs = "linux";

constexpr size_t kHostnameFileMax = 64 * 1024;

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::string> usable_name(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string trimmed = trim_unicode_ws(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string machine_name_from(const std::optional<std::string>& hostname_env,
                              const std::filesystem::path& hostname_file) {
  if (hostname_env) {
    if (auto name = usable_name(*hostname_env)) return *name;
  }
  if (auto text = read_whole_file(hostname_file, kHostnameFileMax)) {
    if (auto name = usable_name(*text)) return *name;
  }
  return "This server";
}

std::string machine_name() {
  std::optional<std::string> env;
  if (const char* value = std::getenv("HOSTNAME")) env = value;
  return machine_name_from(env, "/etc/hostname");
}

std::optional<std::string> approved_token(std::string_view reply_body) {
  const auto reply = nlohmann::json::parse(reply_body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return std::nullopt;
  const auto status = reply.find("status");
  const auto token = reply.find("token");
  if (status == reply.end() || !status->is_string() || status->get<std::string>() != "ready") return std::nullopt;
  if (token == reply.end() || !token->is_string()) return std::nullopt;
  // A token that could not go into a header later is no token at all.
  std::string text = token->get<std::string>();
  if (!is_header_safe_token(text)) return std::nullopt;
  return text;
}

int pair_device(const std::optional<std::string>& server_url_arg, std::ostream& out, std::ostream& err,
                const PairOptions& options) {
  Config config = load_config();

  if (server_url_arg) {
    auto valid = validate_server_url(*server_url_arg);
    if (!valid) {
      err << "error: " << valid.error() << "\n";
      return 1;
    }
    config.server_url = *valid;
  }

  if (!config.device_token.empty()) {
    out << "Already paired to " << config.server_url << " — run `vantrel-agent run` to start tracking.\n"
        << "(To re-pair, remove the device_token from the config file and run `pair` again.)\n";
    return 0;
  }

  auto code = secure_random_hex(16);
  if (!code) {
    err << "error: couldn't generate a pairing code (no secure RNG available on this box)\n";
    return 1;
  }

  const std::string base = strip_trailing_slashes(config.server_url);
  const std::string claim_url = base + "/api/devices/claim";

  HttpClientOptions client_options;
  client_options.timeout = options.request_timeout;
  auto client = HttpClient::build(client_options);
  if (!client) {
    err << "error: couldn't reach " << base << ": " << client.error() << "\n";
    return 1;
  }

  HttpRequest claim = HttpRequest::post(claim_url, claim_request_body(*code, machine_name(), kHeadlessOs));
  claim.body_unused = true;
  auto claimed = (*client)->send(claim);
  if (!claimed) {
    err << "error: couldn't reach " << base << ": " << claimed.error().message << "\n";
    return 1;
  }
  if (!claimed->success()) {
    err << "error: couldn't reach " << base << ": server answered " << status_with_reason(claimed->status) << "\n";
    return 1;
  }

  out << "Open this URL in your OWN browser to connect this server (there's no browser here):\n\n"
      << "  " << base << "/connect-device?code=" << *code << "\n\n"
      << "Waiting for approval (up to 15 minutes)...\n";
  out.flush();

  const auto sleep = options.sleep ? options.sleep
                                   : std::function<void(std::chrono::milliseconds)>(
                                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  HttpRequest poll = HttpRequest::post(claim_url, poll_request_body(*code));
  poll.max_response_bytes = kClaimPollReplyMaxBytes;
  for (int attempt = 0; attempt < options.max_polls; ++attempt) {
    sleep(options.poll_interval);
    auto reply = (*client)->send(poll);
    if (!reply) continue;
    if (reply->status == 404) {
      err << "error: pairing code expired or was already used — run `vantrel-agent pair` again.\n";
      return 1;
    }
    auto token = approved_token(reply->body);
    if (!token) continue;

    config.server_url = base;
    config.device_token = *token;
    config.tracking = true;
    // The one-time code is spent: a token that can't be kept must not look paired.
    if (const Status saved = save_config(serialize_config(config)); !saved) {
      err << "error: approved, but the device token could not be saved to " << data_file("config.json").string()
          << " (" << saved.error() << ") — make the folder writable and run `vantrel-agent pair` again.\n";
      return 1;
    }
    out << "Paired. Run `vantrel-agent run`, or enable the systemd service, to start tracking.\n";
    return 0;
  }
  err << "error: pairing timed out after 15 minutes — run `vantrel-agent pair` again.\n";
  return 1;
}

}  // namespace vantrel
