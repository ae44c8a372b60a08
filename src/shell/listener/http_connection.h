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

  // The decoded body, at most `limit` bytes; a read or decoding error ends
  // it early with the bytes so far. Later calls return nothing.
  std::string read(size_t limit);
  // Whether the whole body was taken off the connection, so that what
  // follows it is the next request.
  bool complete() const { return complete_; }

 private:
  // Moves up to `want` raw body bytes from the connection into the decoder.
  bool feed(size_t want, std::string& out, size_t limit, SteadyTime deadline);
  bool read_line(std::string& line, SteadyTime deadline);
  bool read_length(std::string& out, size_t limit, SteadyTime deadline);
  bool read_chunked(std::string& out, size_t limit, SteadyTime deadline);

  HttpConnection& conn_;
  BodyFraming framing_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<BodyDecoder> decoder_;
  bool identity_ = true;
  bool read_ = false;
  bool complete_ = false;
};

}  // namespace vantrel
