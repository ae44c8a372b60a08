// A bare HTTP/1.1 client over a loopback socket, for the listener's tests:
// it sends exactly the bytes it is given (forged headers, unsized or
// oversized bodies, pipelined requests) and reads what comes back.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent
  bool has_header(const std::string& name) const;
};

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// How the server left a connection.
enum class RawEnd { closed, reset, timed_out };
struct RawSession {
  std::string text;  // everything the server sent
  RawEnd end = RawEnd::timed_out;
  size_t sent = 0;  // bytes of the request the server took before the end
};
// Sends `bytes` (from a second thread, so a server that answers before it
// has read them all is heard) and reads until the server closes, resets the
// connection or `timeout` passes. With `read_after_send`, reading begins
// only once every byte is sent, as a client that sends its whole request
// before looking at the reply.
RawSession raw_session(int port, const std::string& bytes, std::chrono::milliseconds timeout,
                       bool read_after_send = false);

// Sends `bytes` and reads until the server closes or `timeout` passes.
std::string raw_exchange_text(int port, const std::string& bytes,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Every reply in `text`, in order (bodies by Content-Length).
std::vector<RawReply> parse_replies(const std::string& text);
// The first reply to `bytes`, or a reply with status 0.
RawReply raw_exchange(int port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vantrel::testing
