#include "shell/listener/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vantrel {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kMaxTrailerLines = 100;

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

bool parse_chunk_size(std::string_view line, uint64_t& size) {
  // Extensions after ";" are allowed and ignored.
  const std::string_view digits = line.substr(0, line.find(';'));
  if (digits.empty() || digits.size() > 15) return false;
  size = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    size = size * 16 + static_cast<uint64_t>(v);
  }
  return true;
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
    : conn_(conn), framing_(framing), timeout_(timeout), decoder_(make_body_decoder(framing.content_coding)) {
  identity_ = framing.content_coding.empty();
  complete_ = framing.kind == BodyFraming::Kind::none;
}

std::string RequestBody::read(size_t limit) {
  std::string out;
  if (read_ || framing_.kind == BodyFraming::Kind::none || !decoder_) return out;
  read_ = true;
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
  if (framing_.expects_continue && conn_.buffer.empty())
    write_all(conn_.fd, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
  if (framing_.kind == BodyFraming::Kind::length) {
    read_length(out, limit, deadline);
  } else {
    read_chunked(out, limit, deadline);
  }
  return out;
}

bool RequestBody::feed(size_t want, std::string& out, size_t limit, SteadyTime deadline) {
  while (want > 0 && out.size() < limit) {
    if (conn_.buffer.empty() && read_more(conn_, deadline) != ReadOutcome::data) return false;
    size_t n = std::min(conn_.buffer.size(), want);
    // Plain bytes past the limit stay unread on the connection.
    if (identity_) n = std::min(n, limit - out.size());
    if (!decoder_->feed(std::string_view(conn_.buffer).substr(0, n), out, limit)) return false;
    conn_.buffer.erase(0, n);
    want -= n;
  }
  return want == 0;
}

bool RequestBody::read_line(std::string& line, SteadyTime deadline) {
  for (;;) {
    const size_t end = conn_.buffer.find("\r\n");
    if (end != std::string::npos) {
      line = conn_.buffer.substr(0, end);
      conn_.buffer.erase(0, end + 2);
      return true;
    }
    if (conn_.buffer.size() > kMaxChunkLineBytes || read_more(conn_, deadline) != ReadOutcome::data) return false;
  }
}

bool RequestBody::read_length(std::string& out, size_t limit, SteadyTime deadline) {
  complete_ = feed(static_cast<size_t>(framing_.length), out, limit, deadline);
  return complete_;
}

bool RequestBody::read_chunked(std::string& out, size_t limit, SteadyTime deadline) {
  std::string line;
  for (;;) {
    uint64_t size = 0;
    if (!read_line(line, deadline) || !parse_chunk_size(line, size)) return false;
    if (size == 0) break;
    if (out.size() >= limit || !feed(static_cast<size_t>(size), out, limit, deadline)) return false;
    if (!read_line(line, deadline) || !line.empty()) return false;
  }
  // Trailer lines up to the empty line end the body.
  for (size_t i = 0; i <= kMaxTrailerLines; ++i) {
    if (!read_line(line, deadline)) return false;
    if (line.empty()) {
      complete_ = true;
      return true;
    }
  }
  return false;
}

}  // namespace vantrel
