#include "raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/ascii.h"

namespace vantrel::testing {

std::string RawReply::header(const std::string& name) const {
  auto it = headers.find(ascii_lower(name));
  return it == headers.end() ? "" : it->second;
}
bool RawReply::has_header(const std::string& name) const { return headers.count(ascii_lower(name)) > 0; }

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawSession raw_session(int port, const std::string& bytes, std::chrono::milliseconds timeout, bool read_after_send) {
  RawSession out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  std::atomic<size_t> sent{0};
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    sending = false;
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_after_send && sending && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    out.end = n == 0 ? RawEnd::closed : RawEnd::reset;
    break;
  }
  // A sender still blocked on a silent server is released here.
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  out.sent = sent;
  ::close(fd);
  return out;
}

std::string raw_exchange_text(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  return raw_session(port, bytes, timeout, /*read_after_send=*/true).text;
}

std::vector<RawReply> parse_replies(const std::string& text) {
  std::vector<RawReply> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    RawReply reply;
    const std::string head = text.substr(pos, end - pos);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) break;
    reply.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        reply.headers.emplace(ascii_lower(line.substr(0, colon)), line.substr(v));
      }
      line_end = next;
    }
    pos = end + 4;
    const size_t length = reply.has_header("content-length") ? std::stoul(reply.header("content-length")) : 0;
    reply.body = text.substr(pos, length);
    pos += length;
    out.push_back(std::move(reply));
  }
  return out;
}

RawReply raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  auto replies = parse_replies(raw_exchange_text(port, bytes, timeout));
  return replies.empty() ? RawReply{} : replies.front();
}

}  // namespace vantrel::testing
