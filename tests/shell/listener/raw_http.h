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

// Sends `bytes` and reads until the server closes or `timeout` passes.
std::string raw_exchange_text(int port, const std::string& bytes,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Every reply in `text`, in order (bodies by Content-Length).
std::vector<RawReply> parse_replies(const std::string& text);
// The first reply to `bytes`, or a reply with status 0.
RawReply raw_exchange(int port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vantrel::testing
