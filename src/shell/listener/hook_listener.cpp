#include "shell/listener/hook_listener.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <httplib.h>

#include "core/agent_log.h"
#include "core/failure_hooks.h"
#include "core/threads.h"

namespace vantrel {
namespace {

constexpr char kBusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Length: 4\r\n"
    "Connection: close\r\n"
    "\r\n"
    "busy";

// The connection served on this thread must close after its current reply:
// part of a request body was left unread on it.
thread_local bool* t_close_after_reply = nullptr;

void close_after_reply(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (t_close_after_reply) *t_close_after_reply = true;
}

bool poll_socket(int sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void socket_address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// One accepted connection as the HTTP parser reads and writes it, with a
// small read buffer (the parser reads header lines a byte at a time).
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, int read_timeout_sec, int write_timeout_sec)
      : sock_(sock), read_timeout_ms_(read_timeout_sec * 1000), write_timeout_ms_(write_timeout_sec * 1000) {}

  bool is_readable() const override { return off_ < len_ || poll_socket(sock_, POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return poll_socket(sock_, POLLOUT, write_timeout_ms_); }

  // Whether a next request begins within `timeout_ms`.
  bool wait_for_data(int timeout_ms) const { return off_ < len_ || poll_socket(sock_, POLLIN, timeout_ms); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= len_) {
      if (!poll_socket(sock_, POLLIN, read_timeout_ms_)) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buffer_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// The accept loop hands each connection straight to the server on its own
// thread: no pool, nothing queued.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// No SO_REUSEPORT: no other process may bind this port beside us. Address
// reuse only lets a restarted program bind while old connections linger.
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0;
}

HookRequest hook_request(const httplib::Request& req) {
  HookRequest out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  return out;
}

void write_reply(const HookReply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  if (reply.cors) res.set_header("Access-Control-Allow-Origin", "*");
}

}  // namespace

class HookServer : public httplib::Server, public std::enable_shared_from_this<HookServer> {
 public:
  HookServer(HookContext context, const HookListenerOptions& options)
      : context_(std::move(context)), options_(options), inflight_(std::make_shared<ListenerInflight>()) {
    new_task_queue = [] { return new InlineTaskQueue; };
    set_socket_options(exclusive_socket_options);
    set_keep_alive_max_count(options.keep_alive_max_requests);
    set_keep_alive_timeout(options.keep_alive_timeout_sec);
    set_read_timeout(options.read_timeout_sec);
    set_write_timeout(options.write_timeout_sec);
    // Every request is answered here, before the server would read a body
    // on its own; only the routes that read one go on to the handler below.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const bool body = has_body(req);
      if (body && hook_route_reads_body(req.method, req.target)) return HandlerResponse::Unhandled;
      write_reply(handle_hook_request(hook_request(req), context_), res);
      if (body) close_after_reply(res);
      return HandlerResponse::Handled;
    });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      HookRequest request = hook_request(req);
      bool complete = false;
      // Decoded (chunked, gzip, br) bytes, never more than the route's limit.
      request.read_body = [&](size_t limit) {
        std::string body;
        complete = reader([&](const char* data, size_t n) {
          body.append(data, std::min(n, limit - body.size()));
          return body.size() < limit;
        });
        return body;
      };
      write_reply(handle_hook_request(request, context_), res);
      if (!complete) close_after_reply(res);
    });
  }

  // The bound port, or 0 with `error` set.
  int bind(const std::string& address, int port, std::string& error) {
    errno = 0;
    int bound = 0;
    if (port == 0) {
      bound = bind_to_any_port(address);
      if (bound < 0) bound = 0;
    } else if (bind_to_port(address, port)) {
      bound = port;
    }
    if (bound == 0) {
      error = errno != 0 ? std::strerror(errno) : "cannot open the socket";
      return 0;
    }
    // The library's own backlog is tiny: a burst of connections would wait
    // for SYN retries instead of hearing "busy" at once.
    ::listen(svr_sock_, options_.listen_backlog);
    context_.port = bound;
    return bound;
  }

  std::shared_ptr<ListenerInflight> inflight() const { return inflight_; }

 private:
  // Called on the listener thread for each accepted connection.
  bool process_and_close_socket(socket_t sock) override {
    const std::optional<uint64_t> number = inflight_->admit(options_.clock->mono_ns());
    if (!number) {
      // Refused at once, nothing of the request read.
      ::send(sock, kBusyReply, sizeof kBusyReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(sock, SHUT_WR);
      ::close(sock);
      return true;
    }
    auto started = spawn_thread("", 0, true, [self = shared_from_this(), sock, n = *number] {
      self->serve(sock);
      self->inflight_->finish(n);
    });
    if (!started) fatal("failed to spawn thread: " + started.error());
    return true;
  }

  // The requests of one connection, kept alive within the limits.
  void serve(int sock) {
    // A reply goes out as a head and a body: without this the body waits
    // for the peer's delayed ACK (40 ms) on every kept-alive request.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ConnectionStream stream(sock, options_.read_timeout_sec, options_.write_timeout_sec);
    bool close_after = false;
    t_close_after_reply = &close_after;
    try {
      for (size_t left = options_.keep_alive_max_requests; left > 0; --left) {
        if (!stream.wait_for_data(options_.keep_alive_timeout_sec * 1000)) break;
        bool closed = false;
        if (!process_request(stream, left == 1, closed, nullptr) || closed || close_after) break;
      }
    } catch (...) {
      // A broken connection ends only itself.
    }
    t_close_after_reply = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  HookContext context_;
  HookListenerOptions options_;
  std::shared_ptr<ListenerInflight> inflight_;
};

HookListener::HookListener(HookListenerInputs inputs, HookListenerOptions options)
    : inputs_(std::move(inputs)), options_(std::move(options)) {}

HookListener::~HookListener() { stop(); }

void HookListener::pause(int64_t seconds) {
  if (options_.sleep) return options_.sleep(seconds);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

void HookListener::run() {
  const HookContext context{inputs_.listener_key, inputs_.host,         inputs_.tab_sender, inputs_.ai_sender,
                            inputs_.keyed_ping_at, inputs_.ping_at, 0,   options_.clock};
  for (;;) {
    std::shared_ptr<HookServer> server;
    int port = 0;
    for (int64_t delay = kHookBindFirstDelaySec;; delay = std::min(2 * delay, kHookBindMaxDelaySec)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      server = std::make_shared<HookServer>(context, options_);
      std::string error;
      port = server->bind(kHookListenerAddress, options_.port, error);
      if (port != 0) break;
      agent_log("hook listener failed to bind on " + std::to_string(options_.port) + ": " + error +
                " — retrying in " + std::to_string(delay) + "s");
      pause(delay);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_ = server;
      port_ = port;
    }
    changed_.notify_all();
    errno = 0;
    server->listen_after_bind();
    const int error = errno;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_.reset();
      port_ = 0;
      if (stopping_) return;
    }
    agent_log(std::string("hook listener stopped serving: ") +
              (error != 0 ? std::strerror(error) : "the server ended") + " — binding again");
    pause(kHookBindFirstDelaySec);
  }
}

void HookListener::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // A server not yet accepting would not see its stop: wait until it is.
  while (server_ && !server_->is_running()) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (server_) server_->stop();
}

int HookListener::wait_until_serving(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!(server_ && server_->is_running())) {
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  return port_;
}

std::shared_ptr<ListenerInflight> HookListener::inflight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ ? server_->inflight() : nullptr;
}

int hook_listener_port() {
  const char* text = std::getenv("VANTREL_LISTENER_PORT");
  if (!text || !*text) return kHookListenerPort;
  int port = 0;
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, port);
  if (error != std::errc() || rest != end || port < 0 || port > 65535) return kHookListenerPort;
  return port;
}

void run_hook_listener(HookListenerInputs inputs) {
  HookListenerOptions options;
  options.port = hook_listener_port();
  HookListener listener(std::move(inputs), options);
  listener.run();
}

}  // namespace vantrel
