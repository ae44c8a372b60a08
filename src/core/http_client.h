// The one HTTP client of both programs, on libcurl. Every service call, the
// uploads, the update downloads and the local model-server probe go through
// it. Only http and https are spoken, certificates are verified, redirects
// are not followed unless asked, and proxies are taken from the environment
// as libcurl finds them (never for loopback hosts). One client may be used
// by several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/owned_mutex.h"
#include "core/result.h"

namespace vantrel {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // The caller reads only the status and headers: the reply ends with its
  // complete final head, so a body that is slow to come is never awaited.
  bool body_unused = false;
  // This request's cap on the reply body, below the client's; none: the client's.
  std::optional<size_t> max_response_bytes;
  // Takes the reply body piece by piece in place of HttpResponse::body, so
  // a large body never sits in memory; the cap still counts every byte.
  // Returning false ends the transfer with a `sink` error.
  std::function<bool(std::string_view)> body_sink;

  static HttpRequest get(std::string url);
  // A POST of `body`; the content type is left out when empty.
  static HttpRequest post(std::string url, std::string body, std::string content_type = "application/json");
  // Adds a header, or replaces the first one of the same name (any case).
  HttpRequest& set_header(std::string name, std::string value);
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // names in lower case, in arrival order
  std::string body;

  // The first value of a header (name in any case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpError {
  enum class Kind {
    invalid_request,  // a header or method that can't be sent as given
    refused_url,      // the URL does not parse, or its scheme is not allowed
    connect,          // no connection (name lookup, refused, unreachable, proxy)
    tls,              // TLS handshake or certificate check failed
    timeout,          // the client's time limit ran out
    too_large,        // the response body went over the client's cap
    sink,             // the request's body sink refused a piece
    transfer,         // any other failure while sending or receiving
  };
  Kind kind = Kind::transfer;
  std::string message;  // plain text; never holds header values or URL credentials
};

using HttpResult = tl::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};          // whole request; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::vector<HttpHeader> default_headers;       // sent unless the request sets the same name
  bool follow_redirects = false;
  long max_redirects = 5;
  std::optional<size_t> max_response_bytes;  // the body's cap; none: no cap
  // For URLs the server hands out (presigned upload targets, downloads):
  // https only, http only to a loopback host.
  bool https_only_except_loopback = false;
};

class HttpClient {
 public:
  // Fails when libcurl can't be initialised or a default header can't be sent.
  static Result<std::shared_ptr<HttpClient>> build(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. Any status is a reply;
  // only a failure to send or receive is an error.
  HttpResult send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options);
  void* take_handle() const;
  void return_handle(void* handle) const;

  HttpClientOptions options_;
  mutable OwnedMutex pool_mutex_;
  mutable std::vector<void*> pool_;  // idle libcurl easy handles, kept for connection reuse
};

// Whether a device token may go into a header: not empty and visible ASCII
// (0x21–0x7E) only, so it can't add or split header lines.
bool is_header_safe_token(std::string_view token);

// "404 Not Found"; a status without a standard phrase shows
// "<unknown status code>" in place of the phrase.
std::string status_with_reason(long status);

}  // namespace vantrel
