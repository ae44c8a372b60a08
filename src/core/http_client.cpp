#include "core/http_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/ascii.h"
#include "core/curl_library.h"
#include "core/server_url.h"

namespace vantrel {
namespace {

constexpr size_t kIdleHandles = 8;

// The characters of an HTTP token (method and header names).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

Status check_header(const HttpHeader& h) {
  if (!is_token(h.name)) return fail("invalid header name");
  if (!is_header_value(h.value)) return fail("invalid value for header " + h.name);
  return {};
}

// Loaded by HttpClient::build, the only way to make a client.
const CurlLibrary& lib() { return **curl_library(); }

struct Transfer {
  HttpResponse* response;
  std::optional<size_t> cap;
  const std::function<bool(std::string_view)>* sink = nullptr;
  size_t body_bytes = 0;
  bool over_cap = false;
  bool sink_refused = false;
  bool stop_at_final_head = false;
  bool following_redirects = false;
  long head_status = 0;
  bool head_done = false;
};

// The status of a line "HTTP/1.1 200 OK" or "HTTP/2 204"; 0 when unreadable.
long status_of_line(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cap && t->body_bytes + n > *t->cap) {
    t->over_cap = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body_bytes += n;
  if (t->sink != nullptr) {
    if ((*t->sink)(std::string_view(data, n))) return n;
    t->sink_refused = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each response (an interim 1xx, a followed redirect) starts anew.
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();
    t->head_status = status_of_line(line);
    return n;
  }
  if (line.empty()) {
    // The end of a head. An interim 1xx and a redirect being followed are
    // not the reply; any other head is, when its body is not wanted.
    const bool interim = t->head_status < 200 || (t->following_redirects && t->head_status >= 300 &&
                                                   t->head_status <= 399);
    if (t->stop_at_final_head && !interim) {
      t->head_done = true;
      return 0;  // ends the transfer here
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response->headers.push_back({ascii_lower(line.substr(0, colon)), std::string(value)});
  return n;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::refused_url;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::too_large;
    default:
      return HttpError::Kind::transfer;
  }
}

tl::unexpected<HttpError> error(HttpError::Kind kind, std::string message) {
  return tl::unexpected<HttpError>(HttpError{kind, std::move(message)});
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

HttpRequest& HttpRequest::set_header(std::string name, std::string value) {
  for (HttpHeader& h : headers) {
    if (ascii_iequal(h.name, name)) {
      h.value = std::move(value);
      return *this;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options) {
  if (auto loaded = curl_library(); !loaded) return fail(loaded.error());
  for (const HttpHeader& h : options.default_headers) {
    if (auto ok = check_header(h); !ok) return fail(ok.error());
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  void* probe = client->take_handle();
  if (probe == nullptr) return fail("libcurl could not make a transfer handle");
  client->return_handle(probe);
  return client;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  for (void* h : pool_) lib().easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take_handle() const {
  {
    std::lock_guard<OwnedMutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      void* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  return lib().easy_init();
}

void HttpClient::return_handle(void* handle) const {
  if (handle == nullptr) return;
  CURL* curl = static_cast<CURL*>(handle);
  lib().easy_reset(curl);  // keeps the connection cache for the next request
  {
    std::lock_guard<OwnedMutex> lock(pool_mutex_);
    if (pool_.size() < kIdleHandles) {
      pool_.push_back(handle);
      return;
    }
  }
  lib().easy_cleanup(curl);
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  if (!is_token(request.method)) return error(HttpError::Kind::invalid_request, "invalid request method");
  for (const HttpHeader& h : request.headers) {
    if (auto ok = check_header(h); !ok) return error(HttpError::Kind::invalid_request, ok.error());
  }
  if (!is_header_value(request.url)) return error(HttpError::Kind::refused_url, "invalid URL");
  const std::optional<UrlParts> url = parse_url_parts(request.url);
  if (!url || url->host.empty()) return error(HttpError::Kind::refused_url, "invalid URL");
  const bool loopback = is_loopback_host(url->host);
  if (url->scheme != "http" && url->scheme != "https")
    return error(HttpError::Kind::refused_url, "unsupported URL scheme \"" + url->scheme + "\"");
  if (options_.https_only_except_loopback && url->scheme == "http" && !loopback)
    return error(HttpError::Kind::refused_url, "refused a plain http URL: https is required");

  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return error(HttpError::Kind::transfer, "libcurl could not make a transfer handle");

  HttpResponse response;
  std::optional<size_t> cap = options_.max_response_bytes;
  if (request.max_response_bytes && (!cap || *request.max_response_bytes < *cap)) cap = request.max_response_bytes;
  Transfer transfer{&response, cap};
  if (request.body_sink) transfer.sink = &request.body_sink;
  transfer.stop_at_final_head = request.body_unused;
  transfer.following_redirects = options_.follow_redirects;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  const bool only_https = options_.https_only_except_loopback && !(url->scheme == "http" && loopback);
  lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, only_https ? "https" : "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options_.https_only_except_loopback ? "https" : "http,https");
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.follow_redirects) lib().easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.timeout.count() > 0)
    lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connect_timeout.count() > 0)
    lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // A proxy from the environment must never see traffic meant for this machine.
  if (loopback) lib().easy_setopt(curl, CURLOPT_PROXY, "");
  if (cap) lib().easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  const std::string& method = request.method;
  const bool with_body = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (method == "HEAD") {
    lib().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Request headers win over default headers of the same name.
  std::vector<const HttpHeader*> headers;
  for (const HttpHeader& h : options_.default_headers) {
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const HttpHeader& r) { return ascii_iequal(r.name, h.name); });
    if (!overridden) headers.push_back(&h);
  }
  for (const HttpHeader& h : request.headers) headers.push_back(&h);
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const HttpHeader* h : headers) {
    has_content_type = has_content_type || ascii_iequal(h->name, "content-type");
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = h->value.empty() ? h->name + ";" : h->name + ": " + h->value;
    list = lib().slist_append(list, line.c_str());
  }
  // No form content type of libcurl's choosing, and no waiting for "100 Continue".
  if (with_body && !has_content_type) list = lib().slist_append(list, "Content-Type:");
  list = lib().slist_append(list, "Expect:");
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode code = lib().easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib().slist_free_all(list);
  return_handle(curl);

  if (transfer.head_done) {
    response.status = transfer.head_status;
    return response;
  }
  if (transfer.sink_refused) return error(HttpError::Kind::sink, "the reply body could not be stored");
  if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED)
    return error(HttpError::Kind::too_large, "response body larger than " + std::to_string(*cap) + " bytes");
  if (code != CURLE_OK) {
    std::string message = lib().easy_strerror(code);
    if (errbuf[0] != '\0' && message != errbuf) message += std::string(" (") + errbuf + ")";
    return error(kind_of(code), message);
  }
  response.status = status;
  return response;
}

bool is_header_safe_token(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string status_with_reason(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace vantrel
