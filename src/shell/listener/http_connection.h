// One client connection of the extension listener on a non-blocking socket:
// reading a request head within its time limit, reading a body within its
// framing, its coding and the route's limit, and writing a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/listener/body_decoder.h"
#include "shell/listener/http_request_head.h"

namespace vantrel {

using SteadyTime = std::chrono::steady_clock::time_point;

struct HttpConnection {
  int fd = -1;
  std::string buffer;   // read from the socket, not yet used: the start of the next request
  size_t requests = 0;  // requests answered on it
};

enum class ReadOutcome { data, closed, timed_out, failed };

// Appends what the socket has to the buffer, waiting until `deadline`.
ReadOutcome read_more(HttpConnection& conn, SteadyTime deadline);

// Sends every byte before `deadline`.
bool write_all(int fd, std::string_view bytes, SteadyTime deadline);

// The bytes of a reply: status line, the content headers, "Connection: close"
// when the connection ends after it, and the body (left out for HEAD).
std::string reply_bytes(int status, const std::string& content_type, bool cors, const std::string& body, bool close,
                        bool head_only);

// The body after a head, read once, up to the route's limit.
class RequestBody {
 public:
  RequestBody(HttpConnection& conn, const BodyFraming& framing, std::chrono::milliseconds timeout);

  // The body, at most `limit` bytes. A plain body longer than the limit
  // gives its first `limit` bytes, one cut short by a read error the bytes
  // so far. A coded body counts only when its stream ends exactly where the
  // framing ends, within the limit: otherwise (bad coding, bytes after the
  // stream's end, a stream without its end, more than the limit, a read
  // error, too many raw bytes) nothing of it is used. A broken chunked
  // framing gives nothing. Later calls return nothing.
  std::string read(size_t limit);
  // Whether the whole body was taken off the connection, so that what
  // follows it is the next request.
  bool complete() const { return complete_; }
  // Whether the chunked framing itself was broken (a bad chunk or trailer
  // line): the connection's bytes can no longer be told apart.
  bool malformed() const { return malformed_; }

 private:
  // Moves up to `want` raw body bytes from the connection into the decoder.
  bool feed(size_t want, std::string& out, size_t limit, SteadyTime deadline);
  // One line of the chunked framing, CR LF taken off, at most `max_bytes`;
  // `counted`: its bytes count against the body's raw bytes.
  bool read_line(std::string& line, size_t max_bytes, bool counted, SteadyTime deadline);
  bool take_raw(size_t bytes);
  bool read_length(std::string& out, size_t limit, SteadyTime deadline);
  bool read_chunked(std::string& out, size_t limit, SteadyTime deadline);

  HttpConnection& conn_;
  BodyFraming framing_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<BodyDecoder> decoder_;
  bool identity_ = true;
  bool read_ = false;
  bool complete_ = false;
  bool malformed_ = false;
  size_t raw_left_ = 0;
};

}  // namespace vantrel
