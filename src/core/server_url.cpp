#include "core/server_url.h"

#include <algorithm>
#include <memory>

#include "build_settings.h"
#include "core/ascii.h"
#include "core/curl_library.h"
#include "core/url_host.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(const UrlHandle& url, CURLUPart part) {
  const CurlLibrary* lib = url.get_deleter().lib;
  char* value = nullptr;
  if (lib->url_get(url.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  lib->free(value);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A letter, then letters, digits, "+", "-" or ".". libcurl also takes a
// digit, "+" or "." first.
bool is_url_scheme(std::string_view scheme) {
  return !scheme.empty() && is_ascii_letter(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), is_scheme_char);
}

UrlHandle parse(const std::string& text) {
  const CurlLibrary& lib = curl_library_or_exit();
  UrlHandle url(lib.url(), UrlDeleter{&lib});
  if (!url) return url;
  if (lib.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) url.reset();
  return url;
}

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle url = parse(std::string(text));
  if (!url) return std::nullopt;
  // An IPv6 zone ("[::1%25eth0]") is not part of a web URL.
  if (get_part(url, CURLUPART_ZONEID)) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(get_part(url, CURLUPART_SCHEME).value_or(""));
  if (!is_url_scheme(parts.scheme)) return std::nullopt;
  std::optional<std::string> host = web_url_host(get_part(url, CURLUPART_HOST).value_or(""));
  if (!host) return std::nullopt;
  parts.host = std::move(*host);
  const std::string user = get_part(url, CURLUPART_USER).value_or("");
  const std::string password = get_part(url, CURLUPART_PASSWORD).value_or("");
  parts.has_credentials = !user.empty() || !password.empty();
  return parts;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<std::string> validate_server_url(std::string_view text) {
  std::string cleaned = trim_unicode_ws(text);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  const std::optional<UrlParts> url = parse_url_parts(cleaned);
  if (!url) return fail(kUrlMustStartWithHttps);
  if (url->has_credentials) return fail(kUrlHasCredentials);
  if (url->scheme == "http") {
    if (!is_loopback_host(url->host)) return fail(kUrlMustUseHttps);
  } else if (url->scheme != "https") {
    return fail(kUrlMustStartWithHttps);
  }
  if (url->host.empty()) return fail(kUrlMissingHost);
  return cleaned;
}

std::string web_base_url(std::string_view server_url) {
  const std::optional<UrlParts> url = parse_url_parts(trim_unicode_ws(server_url));
  if (url && !url->host.empty() && is_loopback_host(url->host)) return build::kServiceUrl;
  return std::string(server_url);
}

std::string url_without_credentials(std::string_view url) {
  // Leading white space of any kind stays as it is; the URL starts after it.
  size_t i = 0;
  for (size_t next = 0; next < url.size() && is_unicode_white_space(next_code_point(url, next));) i = next;
  // Any run of scheme characters counts, a digit first included: a text
  // that is no URL here may still be read as one elsewhere, and hiding its
  // password costs nothing.
  const size_t scheme_start = i;
  while (i < url.size() && is_scheme_char(url[i])) ++i;
  if (i >= url.size() || url[i] != ':' || i == scheme_start) return std::string(url);
  ++i;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  const size_t authority = i;
  // Only "/", "?" and "#" end the authority, as for the URL parser: a backslash
  // before the "@" must not keep a password in view.
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace vantrel
