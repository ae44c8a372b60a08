// The head of one HTTP/1.1 request, read strictly: the request line, the
// header lines up to the empty line, and how the body that follows is
// framed. Anything this reader refuses ends the connection, so the bytes of
// a refused request are never taken for requests of their own. Header values
// are kept byte for byte (no decoding of any kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

inline constexpr size_t kMaxRequestLineBytes = 8 * 1024;
inline constexpr size_t kMaxHeaderLineBytes = 8 * 1024;
inline constexpr size_t kMaxRequestHeadBytes = 32 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;

struct HttpRequestHead {
  std::string method;
  std::string target;  // exactly as sent
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values without the spaces around them
};

// Reads a head from the start of a connection's buffer as its bytes come
// in; each call is given the whole buffer again, grown or not, and goes on
// where the previous call stopped.
class RequestHeadParser {
 public:
  enum class State { need_more, done, failed };

  State parse(std::string_view bytes);
  // With done: the head's length in bytes, its empty line included.
  size_t head_bytes() const { return pos_; }
  // With failed: the status to answer (400, or 431 over the size limits).
  int error_status() const { return error_; }
  HttpRequestHead& head() { return head_; }

 private:
  State fail(int status);
  bool parse_request_line(std::string_view line);
  State parse_header_line(std::string_view line);

  HttpRequestHead head_;
  size_t pos_ = 0;
  bool have_request_line_ = false;
  int error_ = 0;
};

// How the body after a head is framed.
struct BodyFraming {
  enum class Kind { none, length, chunked } kind = Kind::none;
  uint64_t length = 0;
  std::string content_coding;  // lower case; empty: identity
  bool expects_continue = false;  // "Expect: 100-continue" on an HTTP/1.1 request
  bool close = false;  // the connection ends after this request's reply
};

// The framing of a parsed head, or 0 with `status` set (400) when the head
// breaks the message rules: Host missing (HTTP/1.1) or repeated, a
// Content-Length that is not one plain number, a transfer coding other than
// chunked, or both a length and a transfer coding.
BodyFraming body_framing(const HttpRequestHead& head, int& status);

bool header_name_is(std::string_view name, std::string_view wanted);

}  // namespace vantrel
