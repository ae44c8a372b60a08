#include "shell/listener/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "shell/listener/http_syntax.h"

namespace vantrel {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kMaxTrailerLines = 100;
// A body may take this many times its limit in raw bytes (chunk lines and
// data), whatever they decode to: a stream of empty blocks decodes to nothing
// however long it runs. Its trailers have a head's limits.
constexpr size_t kRawBytesPerLimitByte = 4;

int ms_until(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

// Waits for `events` until `deadline`.
bool wait_for(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && std::chrono::steady_clock::now() < deadline) continue;
    return false;
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

ReadOutcome read_more(HttpConnection& conn, SteadyTime deadline) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      conn.buffer.append(chunk, static_cast<size_t>(n));
      return ReadOutcome::data;
    }
    if (n == 0) return ReadOutcome::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadOutcome::failed;
    if (!wait_for(conn.fd, POLLIN, deadline)) return ReadOutcome::timed_out;
  }
}

bool write_all(int fd, std::string_view bytes, SteadyTime deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

std::string reply_bytes(int status, const std::string& content_type, bool cors, const std::string& body, bool close,
                        bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (cors) out += "Access-Control-Allow-Origin: *\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += body;
  return out;
}

RequestBody::RequestBody(HttpConnection& conn, const BodyFraming& framing, std::chrono::milliseconds timeout)
    : conn_(conn), framing_(framing), timeout_(timeout) {
  identity_ = framing.content_coding.empty();
  complete_ = framing.kind == BodyFraming::Kind::none;
}

std::string RequestBody::read(size_t limit) {
  std::string out;
  if (read_ || framing_.kind == BodyFraming::Kind::none) return out;
  read_ = true;
  decoder_ = make_body_decoder(framing_.content_coding, body_decoder_budget(limit));
  if (!decoder_) return out;
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
  if (framing_.expects_continue && conn_.buffer.empty())
    write_all(conn_.fd, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
  raw_left_ = kRawBytesPerLimitByte * limit;
  // A coded body is decoded one byte past the limit, to tell a body that
  // ends at the limit from one that goes on.
  const size_t want = identity_ ? limit : limit + 1;
  const bool whole = framing_.kind == BodyFraming::Kind::length ? read_length(out, want, deadline)
                                                                : read_chunked(out, want, deadline);
  if (malformed_) {
    complete_ = false;
    return {};
  }
  if (identity_) return out;
  // Decoded past the limit, its stream's end was never reached: like a
  // broken one, it is not used. (A decoder may find an error sooner or later
  // depending on how the bytes arrived; only a stream that is whole, within
  // the limit and ends with the framing gives the same body every time.)
  if (!whole || out.size() > limit || !decoder_->finished()) {
    complete_ = false;
    out.clear();
  }
  return out;
}

bool RequestBody::take_raw(size_t bytes) {
  if (bytes > raw_left_) return false;
  raw_left_ -= bytes;
  return true;
}

bool RequestBody::feed(size_t want, std::string& out, size_t limit, SteadyTime deadline) {
  while (want > 0 && out.size() < limit) {
    if (conn_.buffer.empty() && read_more(conn_, deadline) != ReadOutcome::data) return false;
    size_t n = std::min(conn_.buffer.size(), want);
    // Plain bytes past the limit stay unread on the connection.
    if (identity_) n = std::min(n, limit - out.size());
    // Up to the raw cap and no further, however the bytes arrived.
    n = std::min(n, raw_left_);
    if (n == 0) return false;
    raw_left_ -= n;
    if (!decoder_->feed(std::string_view(conn_.buffer).substr(0, n), out, limit)) return false;
    conn_.buffer.erase(0, n);
    want -= n;
  }
  // A coded body decoded past its limit is too large, whether its last
  // chunk's bytes came in one read or in several: the framing after it is
  // not read, so the answer doesn't depend on how the bytes were cut.
  if (!identity_ && out.size() >= limit) return false;
  return want == 0;
}

bool RequestBody::read_line(std::string& line, size_t max_bytes, bool counted, SteadyTime deadline) {
  size_t searched = 0;
  for (;;) {
    const size_t nl = conn_.buffer.find('\n', searched);
    if (nl != std::string::npos) {
      // Every line ends in CR LF; a bare LF is refused, as in a head.
      if (nl == 0 || conn_.buffer[nl - 1] != '\r' || nl - 1 > max_bytes) return !(malformed_ = true);
      if (counted && !take_raw(nl + 1)) return false;
      line = conn_.buffer.substr(0, nl - 1);
      conn_.buffer.erase(0, nl + 1);
      return true;
    }
    searched = conn_.buffer.size();
    // The line so far, without a CR that may begin its CR LF.
    const size_t pending = searched - (searched > 0 && conn_.buffer.back() == '\r' ? 1 : 0);
    if (pending > max_bytes) return !(malformed_ = true);
    if (read_more(conn_, deadline) != ReadOutcome::data) return false;
  }
}

bool RequestBody::read_length(std::string& out, size_t limit, SteadyTime deadline) {
  complete_ = feed(static_cast<size_t>(framing_.length), out, limit, deadline);
  return complete_;
}

bool RequestBody::read_chunked(std::string& out, size_t limit, SteadyTime deadline) {
  std::string line;
  for (;;) {
    if (!read_line(line, kMaxChunkLineBytes, true, deadline)) return false;
    const std::optional<uint64_t> size = parse_http_chunk_line(line);
    if (!size) return !(malformed_ = true);
    if (*size == 0) break;
    if (out.size() >= limit || !feed(static_cast<size_t>(*size), out, limit, deadline)) return false;
    if (!read_line(line, kMaxChunkLineBytes, true, deadline)) return false;
    if (!line.empty()) return !(malformed_ = true);
  }
  // Trailer lines, read as header lines are, up to the empty line that ends
  // the body; the section has the size limits of a head.
  size_t trailer_bytes = 0;
  for (size_t i = 0; i <= kMaxTrailerLines; ++i) {
    if (!read_line(line, kMaxHeaderLineBytes, false, deadline)) return false;
    trailer_bytes += line.size() + 2;
    if (trailer_bytes > kMaxRequestHeadBytes) break;
    if (line.empty()) {
      complete_ = true;
      return true;
    }
    if (!parse_http_field_line(line)) break;
  }
  return !(malformed_ = true);
}

}  // namespace vantrel
