#include "core/api_client.h"

#include <chrono>
#include <mutex>

#include "build_settings.h"
#include "core/client_kind.h"

namespace vantrel {
namespace {

// Control bytes other than tab can't go into a header value.
bool is_valid_default_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string client_id_value() { return std::string(client_kind()) + "/" + build::kVersion; }

// Both shared clients live until the process ends: detached workers may still
// be sending while it exits, so they are never destroyed.
const HttpClient* api_client() {
  static std::once_flag once;
  static const HttpClient* client = nullptr;
  std::call_once(once, [] {
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(12);
    const std::string id = client_id_value();
    if (is_valid_default_header_value(id)) options.default_headers.push_back({kClientHeader, id});
    auto built = HttpClient::build(std::move(options));
    if (built) client = (new std::shared_ptr<HttpClient>(std::move(*built)))->get();
  });
  return client;
}

Result<const HttpClient*> upload_client() {
  static std::once_flag once;
  static Result<const HttpClient*>* client = nullptr;
  std::call_once(once, [] {
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(20);
    auto built = HttpClient::build(std::move(options));
    if (built) client = new Result<const HttpClient*>((new std::shared_ptr<HttpClient>(std::move(*built)))->get());
    else client = new Result<const HttpClient*>(fail(built.error()));
  });
  return *client;
}

void with_client_header(HttpRequest& request, const std::string& value) {
  request.set_header(kClientHeader, value);
}

std::string service_url(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string out(server_url);
  out += path;
  return out;
}

bool set_bearer_token(HttpRequest& request, std::string_view token) {
  if (!is_header_safe_token(token)) return false;
  request.set_header("Authorization", "Bearer " + std::string(token));
  return true;
}

Result<HttpResponse> authorized_send(const HttpClient* client, std::string_view device_token, HttpRequest request) {
  if (device_token.empty()) return fail(kUnpaired);
  // A token with spaces or control bytes would split the header: never sent.
  if (!set_bearer_token(request, device_token)) return fail(kSignedOut);
  if (client == nullptr) return fail(kOffline);
  HttpResult reply = client->send(request);
  if (!reply) return fail(kOffline);
  check_update_required_header(*reply);
  if (reply->success()) return std::move(*reply);
  if (reply->status == 401) return fail(kSignedOut);
  return fail(kServerError);
}

Result<HttpResponse> authorized_send(std::string_view device_token, HttpRequest request) {
  if (device_token.empty()) return fail(kUnpaired);
  return authorized_send(api_client(), device_token, std::move(request));
}

std::atomic<bool>& update_required_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void check_update_required_header(const HttpResponse& response) {
  const std::optional<std::string> value = response.header(kUpdateHeader);
  if (!value) return;
  if (value->empty()) {
    update_required_flag().store(false);
    return;
  }
  for (unsigned char c : *value)
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return;
  update_required_flag().store(*value == "required");
}

}  // namespace vantrel
