// What every call to the service has in common: the two shared clients, the
// client header, request addresses, the bearer token, the outcome codes and
// the update-required flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/result.h"

namespace vantrel {

// Outcome codes of authorized_send; operations built on it pass them on.
inline constexpr const char* kUnpaired = "unpaired";      // no device token; nothing sent
inline constexpr const char* kOffline = "offline";        // nothing sent or no reply
inline constexpr const char* kSignedOut = "signed_out";   // 401, or a token that can't be sent
inline constexpr const char* kServerError = "server";     // any other status outside 200–299

inline constexpr const char* kClientHeader = "x-vantrel-client";
inline constexpr const char* kUpdateHeader = "x-vantrel-update";

// "{client_kind}/{version}", e.g. "desktop/0.3.4".
std::string client_id_value();

// The shared client of ordinary service calls (12 s per request, client
// header on every request). Built on first use; null when it could not be
// built, which callers answer with "offline".
const HttpClient* api_client();

// The uploader's client (20 s per request, no default headers), or the text
// of its building failure.
Result<const HttpClient*> upload_client();

// Adds the client header with `value` to `request`.
void with_client_header(HttpRequest& request, const std::string& value);

// The stored server URL without its trailing "/" characters, then `path`
// (which begins with "/" and may carry a query).
std::string service_url(std::string_view server_url, std::string_view path);

// Sets "Authorization: Bearer {token}". False, and the request untouched,
// when the token is not visible ASCII: it is then never sent.
bool set_bearer_token(HttpRequest& request, std::string_view token);

// Sends with the device token as bearer token. A reply with status 200–299,
// or one of the outcome codes above. Logs nothing.
Result<HttpResponse> authorized_send(const HttpClient* client, std::string_view device_token, HttpRequest request);
// The same with api_client().
Result<HttpResponse> authorized_send(std::string_view device_token, HttpRequest request);

// Set while the service asks for an update; read by the shell's command.
std::atomic<bool>& update_required_flag();

// The "x-vantrel-update" rule, applied to any reply.
void check_update_required_header(const HttpResponse& response);

}  // namespace vantrel
