// The real extension listener on loopback, driven by a script of client
// actions: connections that send whole requests and stay, half heads that
// hold a place in the admission table, bursts of connections refused
// "busy" (each lingers), raw bytes, resets and half-closes, all at once on
// one poll loop. The sanitizers judge every step; after each script the
// listener must have room again and answer a plain request.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "check.h"
#include "shell/listener/hook_listener.h"
#include "shell/listener/raw_http.h"

namespace {

using namespace vantrel;

class FixedHost : public HookHost {
 public:
  ojson state() override { return ojson{{"state", "idle"}, {"until", nullptr}}; }
  ojson pause(std::optional<uint32_t>) override { return state(); }
  ojson resume() override { return state(); }
  nlohmann::json settings() override { return {{"autostart", false}, {"ocr", false}, {"screenshots", false}}; }
  nlohmann::json apply_settings(std::optional<bool>, std::optional<bool>, std::optional<bool>) override {
    return settings();
  }
  bool link(const std::string&, const std::string&) override { return false; }
};

struct Running {
  std::unique_ptr<HookListener> listener;
  int port = 0;
};

Running& running() {
  static Running* r = [] {
    // The listener's log goes to a data folder under HOME: a fresh one.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    char home[] = "/tmp/vantrel-fuzz-listener-XXXXXX";
    if (!::mkdtemp(home)) std::abort();
    ::setenv("HOME", home, 1);
    auto* out = new Running;
    HookListenerOptions options;
    options.port = 0;
    options.head_timeout_sec = 2;
    options.keep_alive_timeout_sec = 2;
    out->listener = std::make_unique<HookListener>(
        HookListenerInputs{std::string(32, 'k'), std::make_shared<FixedHost>(), nullptr, nullptr, nullptr, nullptr},
        options);
    std::thread([l = out->listener.get()] { l->run(); }).detach();
    out->port = out->listener->wait_until_serving(std::chrono::seconds(10));
    if (out->port == 0) std::abort();
    return out;
  }();
  return *r;
}

// Closes with a reset: no TIME_WAIT left behind by thousands of runs.
void reset_close(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void drain(int fd) {
  char buf[4096];
  while (fd >= 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void send_text(int fd, std::string_view text) {
  if (fd >= 0) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A GET /ping on a connection of its own: what came back.
std::string plain_ping(int port, const std::string& host) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "";
  send_text(fd, "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  std::string reply;
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  reset_close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  Running& r = running();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port) + "\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\n" + host + "\r\n";
  std::array<int, 16> slots;
  slots.fill(-1);
  std::vector<int> burst;
  for (size_t i = 0; i < size && i < 256; ++i) {
    const unsigned char op = data[i];
    int& fd = slots[(op >> 3) % slots.size()];
    switch (op & 7) {
      case 0:
        reset_close(fd);
        fd = testing::connect_loopback(r.port);
        break;
      case 1: send_text(fd, ping); break;
      case 2: send_text(fd, "GET /pi"); break;
      case 3: {
        const size_t n = i + 1 < size ? data[++i] % 64 : 0;
        const size_t take = std::min(n, size - i - 1);
        send_text(fd, fuzz::bytes_of(data + i + 1, take));
        i += take;
        break;
      }
      case 4:
        if (op & 0x80) {
          reset_close(fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
        fd = -1;
        break;
      case 5:
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
        break;
      case 6: drain(fd); break;
      case 7:
        for (int k = 0; k < (op >> 3) + 8 && burst.size() < 256; ++k) burst.push_back(testing::connect_loopback(r.port));
        break;
    }
  }
  for (int fd : burst) {
    drain(fd);
    reset_close(fd);
  }
  for (int& fd : slots) reset_close(fd);
  // Every place in the table comes free once its connection is gone.
  const auto inflight_empty = [&] {
    const auto table = r.listener->inflight();
    return table && table->numbers().empty();
  };
  // (A connection still queued for accepting may take a place after this.)
  bool emptied = false;
  for (int i = 0; i < 5000 && !(emptied = inflight_empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  VANTREL_FUZZ_CHECK(emptied);
  // Connections of the script still queued for accepting may take places
  // for a moment: asked again while the answer is "busy" (for up to 4 s).
  std::string reply;
  for (int attempt = 0; attempt < 400; ++attempt) {
    // Nothing at all: the script's connections may have used up this
    // process's descriptors (the listener's and the client's share them)
    // until their lingering ends.
    reply = plain_ping(r.port, host);
    if (!reply.empty() && reply.rfind("HTTP/1.1 503", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) std::fprintf(stderr, "reply: %s\n", reply.c_str());
  VANTREL_FUZZ_CHECK(reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
  return 0;
}
