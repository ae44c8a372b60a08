#include "shell/listener/hook_listener.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

#include "core/agent_log.h"
#include "core/threads.h"
#include "shell/listener/http_connection.h"
#include "shell/listener/http_request_head.h"

namespace vantrel {
namespace {

constexpr char kBusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Length: 4\r\n"
    "Connection: close\r\n"
    "\r\n"
    "busy";

constexpr const char* kTextType = "text/plain; charset=UTF-8";

// A closing connection is drained this long (or up to this many bytes)
// after its last reply, so that unread request bytes do not make the kernel
// reset it and cut that reply short.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerMaxBytes = 1 << 20;
constexpr size_t kMaxLingering = 1024;
// Kept-alive connections waiting for their next request; the oldest is
// closed to make room.
constexpr size_t kMaxIdle = 256;
// How long a request's thread waits for the next request on its connection.
constexpr int kStayForNextRequestMs = 50;
// After running out of descriptors, accepting pauses this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

int poll_timeout_ms(SteadyTime now, SteadyTime next) {
  if (next == SteadyTime::max()) return -1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

std::string framing_error_body(int status) {
  return status == 431 ? "request header fields too large" : "bad request";
}

}  // namespace

// One bound listening socket and every connection it has accepted. The
// listener thread runs serve(); each admitted request runs on a detached
// thread of its own, which hands its connection back when it is done.
class HookServer : public std::enable_shared_from_this<HookServer> {
 public:
  HookServer(HookContext context, const HookListenerOptions& options)
      : context_(std::move(context)), options_(options), inflight_(std::make_shared<ListenerInflight>()) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~HookServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // The bound port, or 0 with `error` set.
  int bind(const std::string& address, int port, std::string& error) {
    const auto fail = [&](int code) {
      error = std::strerror(code);
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
      return 0;
    };
    if (wake_fd_ < 0) return fail(errno);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(errno);
    // No SO_REUSEPORT: no other process may bind this port beside us.
    // Address reuse only lets a restarted program bind while old
    // connections linger.
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail(EINVAL);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    // A deep backlog: a burst of connections hears "busy" at once instead
    // of waiting for SYN retries.
    if (::listen(listen_fd_, options_.listen_backlog) != 0) return fail(errno);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    context_.port = ntohs(addr.sin_port);
    return context_.port;
  }

  // Accepts and serves until stop() or until accepting fails; the error
  // that ended it, or 0 after stop().
  int serve();

  void stop() {
    stop_requested_ = true;
    wake();
  }

  std::shared_ptr<ListenerInflight> inflight() const { return inflight_; }

 private:
  struct Idle {
    HttpConnection conn;
    SteadyTime since;
  };
  struct Lingering {
    int fd;
    SteadyTime until;
    size_t drained;
  };
  struct Returned {
    HttpConnection conn;
    bool keep;
  };

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Listener thread: accepted connections, returned ones, their ends.
  int accept_connections(SteadyTime now);
  void take_returned(SteadyTime now);
  void admit(HttpConnection conn);
  // Answers "busy" without reading the request, then lets the connection linger.
  void refuse_busy(int fd);
  void linger(int fd, SteadyTime now);
  void close_all();

  // Request threads.
  void run_request(HttpConnection conn, uint64_t number);
  bool answer_request(HttpConnection& conn);
  void hand_back(HttpConnection conn, bool keep);

  HookContext context_;
  HookListenerOptions options_;
  std::shared_ptr<ListenerInflight> inflight_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_requested_{false};

  std::mutex returned_mutex_;
  std::vector<Returned> returned_;
  bool stopped_ = false;

  // The listener thread's alone.
  std::deque<Idle> idle_;
  std::vector<Lingering> lingering_;
  SteadyTime accept_paused_until_{};
  bool start_failing_ = false;
};

int HookServer::serve() {
  std::vector<pollfd> fds;
  int ended_by = 0;
  while (!stop_requested_) {
    SteadyTime now = steady_now();
    take_returned(now);
    const bool accepting = now >= accept_paused_until_;
    SteadyTime next = accepting ? SteadyTime::max() : accept_paused_until_;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    const auto keep_alive = std::chrono::seconds(options_.keep_alive_timeout_sec);
    for (const Idle& i : idle_) {
      fds.push_back({i.conn.fd, POLLIN, 0});
      next = std::min(next, i.since + keep_alive);
    }
    for (const Lingering& l : lingering_) {
      fds.push_back({l.fd, POLLIN, 0});
      next = std::min(next, l.until);
    }
    int n = ::poll(fds.data(), fds.size(), poll_timeout_ms(now, next));
    if (n < 0 && errno != EINTR) {
      ended_by = errno;
      break;
    }
    now = steady_now();
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }

    // Kept-alive connections: a next request admitted, a close or the
    // keep-alive time over. Their poll entries follow the first two, then
    // those of the lingering ones: both lists are read before anything can
    // grow them (a refusal lingers), so each entry is the one polled.
    std::deque<Idle> still_idle;
    std::vector<HttpConnection> ready;
    size_t k = 2;
    for (Idle& i : idle_) {
      const short revents = fds[k++].revents;
      if (revents) {
        const ReadOutcome r = read_more(i.conn, now);
        if (r == ReadOutcome::data) {
          ready.push_back(std::move(i.conn));
          continue;
        }
        if (r != ReadOutcome::timed_out) {
          ::close(i.conn.fd);
          continue;
        }
      }
      if (now >= i.since + keep_alive) {
        ::close(i.conn.fd);  // nothing of a request pending: a plain close
        continue;
      }
      still_idle.push_back(std::move(i));
    }
    idle_ = std::move(still_idle);
    std::vector<Lingering> still_lingering;
    for (Lingering& l : lingering_) {
      bool done = now >= l.until;
      if (fds[k++].revents && !done) {
        char scratch[16384];
        for (;;) {
          const ssize_t got = ::recv(l.fd, scratch, sizeof scratch, 0);
          if (got > 0) {
            l.drained += static_cast<size_t>(got);
            if (l.drained > kLingerMaxBytes) done = true;
            if (!done) continue;
          } else if (got < 0 && errno == EINTR) {
            continue;
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            done = true;
          }
          break;
        }
      }
      if (done) {
        ::close(l.fd);
      } else {
        still_lingering.push_back(l);
      }
    }
    lingering_ = std::move(still_lingering);
    if (fds[1].revents && (ended_by = accept_connections(now)) != 0) {
      for (HttpConnection& conn : ready) ::close(conn.fd);
      break;
    }
    for (HttpConnection& conn : ready) admit(std::move(conn));
  }
  close_all();
  return ended_by;
}

int HookServer::accept_connections(SteadyTime now) {
  for (int i = 0; i < 256; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return 0;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          accept_paused_until_ = now + kAcceptBackoff;
          return 0;
        default:
          return errno;
      }
    }
    // A reply goes out as one write; without this a kept-alive request's
    // reply could wait for the peer's delayed ACK.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    HttpConnection conn;
    conn.fd = fd;
    admit(std::move(conn));
  }
  return 0;
}

void HookServer::take_returned(SteadyTime now) {
  std::vector<Returned> returned;
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    returned.swap(returned_);
  }
  for (Returned& r : returned) {
    if (!r.keep) {
      linger(r.conn.fd, now);
    } else if (!r.conn.buffer.empty()) {
      admit(std::move(r.conn));  // the next request came with the last one
    } else {
      if (idle_.size() >= kMaxIdle) {
        ::close(idle_.front().conn.fd);
        idle_.pop_front();
      }
      idle_.push_back(Idle{std::move(r.conn), now});
    }
  }
}

void HookServer::admit(HttpConnection conn) {
  const std::optional<uint64_t> number = inflight_->admit(options_.clock->mono_ns());
  if (!number) {
    // Refused at once, nothing of the request read.
    refuse_busy(conn.fd);
    return;
  }
  // The thread's body owns the connection only once it runs: a start that
  // fails leaves the descriptor here.
  const int fd = conn.fd;
  auto body = [self = shared_from_this(), conn = std::move(conn), n = *number]() mutable {
    self->run_request(std::move(conn), n);
  };
  const Result<ThreadHandle> started =
      options_.start_thread ? options_.start_thread(std::move(body)) : spawn_thread("", 0, true, std::move(body));
  if (started) {
    start_failing_ = false;
    return;
  }
  // Out of threads for a moment: this request is told "busy" and the
  // listener goes on; said once until a start succeeds again.
  if (!start_failing_) agent_log("hook listener could not start a request thread: " + started.error());
  start_failing_ = true;
  inflight_->finish(*number);
  refuse_busy(fd);
}

void HookServer::refuse_busy(int fd) {
  ::send(fd, kBusyReply, sizeof kBusyReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  linger(fd, steady_now());
}

void HookServer::linger(int fd, SteadyTime now) {
  ::shutdown(fd, SHUT_WR);
  if (lingering_.size() >= kMaxLingering) {
    ::close(fd);
    return;
  }
  lingering_.push_back(Lingering{fd, now + kLingerTime, 0});
}

void HookServer::close_all() {
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    stopped_ = true;
    for (Returned& r : returned_) ::close(r.conn.fd);
    returned_.clear();
  }
  for (Idle& i : idle_) ::close(i.conn.fd);
  idle_.clear();
  for (Lingering& l : lingering_) ::close(l.fd);
  lingering_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HookServer::run_request(HttpConnection conn, uint64_t number) {
  bool keep = false;
  for (;;) {
    try {
      keep = answer_request(conn);
    } catch (...) {
      keep = false;  // a broken request ends only its own connection
    }
    inflight_->finish(number);
    if (!keep || stop_requested_) break;
    // A busy client's next request follows at once: it is awaited here a
    // moment, and only then does the connection wait on the listener thread.
    if (conn.buffer.empty()) {
      pollfd p{conn.fd, POLLIN, 0};
      if (::poll(&p, 1, kStayForNextRequestMs) <= 0) break;
      if (read_more(conn, steady_now()) != ReadOutcome::data) {
        keep = false;
        break;
      }
    }
    const std::optional<uint64_t> next = inflight_->admit(options_.clock->mono_ns());
    if (!next) {
      ::send(conn.fd, kBusyReply, sizeof kBusyReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      keep = false;
      break;
    }
    number = *next;
  }
  hand_back(std::move(conn), keep);
}

// Reads one request, answers it; whether the connection may carry another.
bool HookServer::answer_request(HttpConnection& conn) {
  RequestHeadParser parser;
  const SteadyTime head_deadline = steady_now() + std::chrono::seconds(options_.head_timeout_sec);
  RequestHeadParser::State state = parser.parse(conn.buffer);
  while (state == RequestHeadParser::State::need_more) {
    // Closed, failed or too slow: nothing to answer.
    if (read_more(conn, head_deadline) != ReadOutcome::data) return false;
    state = parser.parse(conn.buffer);
  }
  const auto write_deadline = [&] { return steady_now() + std::chrono::seconds(options_.write_timeout_sec); };
  const auto refuse = [&](int status) {
    write_all(conn.fd, reply_bytes(status, kTextType, false, framing_error_body(status), true, false),
              write_deadline());
    return false;
  };
  if (state == RequestHeadParser::State::failed) return refuse(parser.error_status());
  HttpRequestHead head = std::move(parser.head());
  conn.buffer.erase(0, parser.head_bytes());
  int status = 0;
  const BodyFraming framing = body_framing(head, status);
  if (status != 0) return refuse(status);

  HookRequest request{std::move(head.method), std::move(head.target), std::move(head.headers), {}};
  RequestBody body(conn, framing, std::chrono::seconds(options_.read_timeout_sec));
  if (framing.kind != BodyFraming::Kind::none && hook_route_reads_body(request.method, request.target))
    request.read_body = [&body](size_t limit) { return body.read(limit); };
  const HookReply reply = handle_hook_request(request, context_);
  // A broken chunked framing is refused as a broken head is: whatever the
  // route made of the (empty) body, the request is answered 400 and the
  // connection ends.
  if (body.malformed()) return refuse(400);
  ++conn.requests;
  // A body left unread (in part or whole) must not be taken for the next
  // request: the connection ends after the reply.
  const bool close =
      framing.close || !body.complete() || conn.requests >= options_.keep_alive_max_requests || stop_requested_;
  const bool sent = write_all(
      conn.fd, reply_bytes(reply.status, reply.content_type, reply.cors, reply.body, close, request.method == "HEAD"),
      write_deadline());
  return sent && !close;
}

void HookServer::hand_back(HttpConnection conn, bool keep) {
  std::lock_guard<std::mutex> lock(returned_mutex_);
  if (stopped_) {
    ::close(conn.fd);
    return;
  }
  returned_.push_back(Returned{std::move(conn), keep});
  wake();
}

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
      if (stopping_) return;
      server_ = server;
      port_ = port;
    }
    changed_.notify_all();
    const int error = server->serve();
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
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  if (server_) server_->stop();
}

int HookListener::wait_until_serving(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return server_ != nullptr || stopping_; });
  return server_ ? port_ : 0;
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
