// The server-URL rule and the mapping to the service's web address, with the
// small URL helpers the HTTP client shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantrel {

inline constexpr const char* kUrlMustStartWithHttps = "Server URL must start with https://";
inline constexpr const char* kUrlHasCredentials = "Server URL can't contain a user name or password.";
inline constexpr const char* kUrlMustUseHttps =
    "Server URL must use https:// — your device token would otherwise travel unencrypted.";
inline constexpr const char* kUrlMissingHost = "Server URL is missing a host.";

// What the URL parser makes of an absolute URL.
struct UrlParts {
  std::string scheme;  // lower case
  // Lower case, IPv4 in dotted decimal, IPv6 in square brackets; empty when
  // the URL has none.
  std::string host;
  bool has_credentials = false;  // a non-empty user name or password
};

// None when the text is not an absolute URL.
std::optional<UrlParts> parse_url_parts(std::string_view text);

// "localhost", "127.0.0.1" or "[::1]", as parse_url_parts writes hosts.
bool is_loopback_host(std::string_view host);

// The cleaned URL (white space and trailing "/" removed, case kept), or one
// of the four messages above.
Result<std::string> validate_server_url(std::string_view text);

// The built-in service URL for a server on this machine; any other text,
// also one that does not parse, comes back unchanged.
std::string web_base_url(std::string_view server_url);

// The text with any user name and password of its authority removed, for
// showing or logging a URL. Works on texts that do not parse as well.
std::string url_without_credentials(std::string_view url);

}  // namespace vantrel
