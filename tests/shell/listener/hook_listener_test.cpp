// The listener's server: the admission table, the bind retry, the port it
// keeps to itself, kept-alive connections and what happens when serving ends.
#include "shell/listener/hook_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "coded_bodies.h"
#include "core/data_dir.h"
#include "listener_fixture.h"
#include "support/eventually.h"

namespace vantrel {
namespace {

using testing::connect_loopback;
using testing::ListenerFixture;
using testing::parse_replies;
using testing::raw_exchange_text;
using testing::RawReply;
using testing::read_file;

constexpr int64_t kSec = 1'000'000'000;

TEST(HookListener, KeepsItsAddressAndPort) {
  EXPECT_EQ(kHookListenerPort, 43117);
  EXPECT_STREQ(kHookListenerAddress, "127.0.0.1");
}

TEST(ListenerInflight, AdmitsEightAndPrunesOnlyEntriesThirtySecondsOld) {
  ListenerInflight table;
  const int64_t t0 = 100 * kSec;
  for (uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(table.admit(t0 + static_cast<int64_t>(i)), i);
  EXPECT_FALSE(table.admit(t0 + 29'900'000'000)) << "29.9 s is not old enough";
  // The first entry turns 30 s old; a ninth request takes its place.
  EXPECT_EQ(table.admit(t0 + 1 + 30 * kSec), 9u);
  EXPECT_EQ(table.numbers(), (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  // An entry that seems to start after now is kept.
  EXPECT_FALSE(table.admit(t0));
  for (uint64_t i = 2; i <= 9; ++i) table.finish(i);
  EXPECT_TRUE(table.numbers().empty());
  EXPECT_EQ(table.admit(t0 + 40 * kSec), 10u) << "numbers are never reused";
}

TEST(HookListener, AConnectionBeyondTheEighthHearsBusyAtOnce) {
  HookListenerOptions options;
  options.head_timeout_sec = 60;  // connections yet to send their request hold their place
  ListenerFixture f(options);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_loopback(f.port));
  for (int i = 0; i < 500 && f.listener->inflight()->numbers().size() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(f.listener->inflight()->numbers().size(), 8u);

  const auto start = std::chrono::steady_clock::now();
  RawReply r = f.send(f.request("GET", "/ping"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(f.ping_at(), 0) << "a refused request stamps nothing";

  // Thirty seconds on, the oldest entry makes room (its connection stays).
  f.clock.advance_secs(30);
  r = f.send(f.request("GET", "/ping"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "vantrel-agent");

  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 500 && !f.listener->inflight()->numbers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(f.listener->inflight()->numbers().empty()) << "ended connections leave no entry";
}

TEST(HookListener, KeptAliveConnectionsServeSeveralRequestsAndCloseAfterAnUnreadBody) {
  ListenerFixture f;
  httplib::Client client("127.0.0.1", f.port);
  client.set_keep_alive(true);
  client.set_default_headers({{"x-vantrel-key", testing::kListenerKey}});
  for (int i = 0; i < 5; ++i) {
    auto res = client.Get("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_TRUE(testing::eventually([&] { return f.listener->inflight()->numbers().empty(); }))
      << "a kept-alive connection between requests counts for nothing";

  // A body left unread must not be taken for the next request: the
  // connection ends after the reply.
  const std::string body = R"({"minutes": 5})";
  const std::string pipelined = "POST /pause HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                                "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n\r\n";
  const auto replies = parse_replies(raw_exchange_text(f.port, pipelined, std::chrono::seconds(3)));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 401);
  EXPECT_EQ(replies[0].header("Connection"), "close");
}

// Reads what the server sends on `fd` until it closes, resets or 5 s pass.
testing::RawSession read_to_end(int fd) {
  testing::RawSession out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    out.end = n == 0 ? testing::RawEnd::closed : testing::RawEnd::reset;
    break;
  }
  return out;
}

// Refusals while the listener holds kept-alive and lingering connections:
// each refused connection lingers too, so the lists the poll loop walks grow
// while it accepts. Every refusal is heard whole and closed without a reset,
// and the kept-alive connections are served once there is room.
TEST(HookListener, BurstsOfRefusalsLingerBesideKeptAliveConnections) {
  HookListenerOptions options;
  options.head_timeout_sec = 60;
  options.keep_alive_timeout_sec = 60;
  ListenerFixture f(options);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(connect_loopback(f.port));
    ASSERT_EQ(::send(kept.back(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    char buf[512];
    ASSERT_GT(::recv(kept.back(), buf, sizeof buf, 0), 0);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<int> holding;
    for (int i = 0; i < 8; ++i) {
      holding.push_back(connect_loopback(f.port));
      ASSERT_EQ(::send(holding.back(), "GET /pi", 7, MSG_NOSIGNAL), 7);
    }
    ASSERT_TRUE(testing::eventually([&] { return f.listener->inflight()->numbers().size() == 8; }));
    // A burst, connected before any is read: accepted in one round.
    std::vector<int> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(connect_loopback(f.port));
    for (int fd : burst) {
      ASSERT_GE(fd, 0);
      const testing::RawSession s = read_to_end(fd);
      const auto replies = parse_replies(s.text);
      ASSERT_EQ(replies.size(), 1u) << s.text;
      EXPECT_EQ(replies[0].status, 503);
      EXPECT_EQ(replies[0].body, "busy");
      EXPECT_EQ(s.end, testing::RawEnd::closed) << "a refusal ends without a reset";
      ::close(fd);
    }
    for (int fd : holding) ::close(fd);
    ASSERT_TRUE(testing::eventually([&] { return f.listener->inflight()->numbers().empty(); }));
    for (int fd : kept) {
      ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 12);
      EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200") << "round " << round;
    }
    // A ping's reply is sent before its thread gives up its slot: the next
    // round's eight must not meet these.
    ASSERT_TRUE(testing::eventually([&] { return f.listener->inflight()->numbers().empty(); }));
  }
  for (int fd : kept) ::close(fd);
}

TEST(HookListener, ARequestWhoseThreadCannotStartIsToldBusyAndTheNextIsServed) {
  std::atomic<int> failures{2};
  HookListenerOptions options;
  options.start_thread = [&](std::function<void()> body) -> Result<ThreadHandle> {
    if (failures.fetch_sub(1) > 0) return fail("Resource temporarily unavailable");
    return spawn_thread("", 0, true, std::move(body));
  };
  ListenerFixture f(options);
  for (int i = 0; i < 2; ++i) {
    const RawReply r = f.send(f.request("GET", "/ping"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  EXPECT_TRUE(f.listener->inflight()->numbers().empty()) << "a request that never ran holds no place";
  EXPECT_EQ(f.ping_at(), 0);
  // Serving goes on: the next requests are answered, on new connections and
  // on a kept-alive one.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f.send(f.request("GET", "/ping")).body, "vantrel-agent") << i;
  httplib::Client client("127.0.0.1", f.port);
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  const std::string log = read_file(data_file("agent.log"));
  const std::string line = "hook listener could not start a request thread: Resource temporarily unavailable";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once while starts keep failing";
}

// Coded bodies over the wire: one that is not whole is refused and closes
// its connection; one whose raw bytes decode to nothing is cut off early.
TEST(HookListener, CodedBodiesAreUsedOnlyWholeAndTheirRawBytesAreBounded) {
  ListenerFixture f;
  const std::string json = R"({"minutes":45})";
  const std::string gz = testing::gzip_body(json);
  const std::string key = "x-vantrel-key: " + testing::kListenerKey;
  for (const std::string& raw : {gz.substr(0, gz.size() - 8), gz + "trailing"}) {
    const RawReply r = f.send(f.request("POST", "/pause", {key, "Content-Encoding: gzip"}, raw));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(f.config->lock()->tracking);
  }
  EXPECT_EQ(f.send(f.request("POST", "/pause", {key, "Content-Encoding: gzip"}, gz)).status, 200);
  EXPECT_FALSE(f.config->lock()->tracking);

  // /link needs no key and reads 1 KiB: 1 GiB announced, 32 MiB of empty
  // stored blocks sent. The reader stops long before the end.
  std::string flood = testing::stored_deflate_body("", 0).substr(0, 2);
  flood.reserve(32 << 20);
  while (flood.size() < (32u << 20)) flood += std::string("\x00\x00\x00\xff\xff", 5);
  const std::string request = "POST /link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                              "\r\nContent-Encoding: deflate\r\nContent-Length: 1073741824\r\n\r\n" + flood;
  const testing::RawSession session = testing::raw_session(f.port, request, std::chrono::seconds(10));
  const auto replies = parse_replies(session.text);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 403);
  EXPECT_LT(session.sent, request.size()) << "the whole flood was read";
}

// A listening socket bound the plain way, as another program would.
int hold_port(int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(HookListener, RetriesTheBindWithADoublingDelayUntilThePortIsFree) {
  testing::TempHome home;
  int holder = hold_port();
  ASSERT_GE(holder, 0);
  const int port = port_of(holder);
  std::vector<int64_t> delays;
  HookListenerOptions options;
  options.port = port;
  options.sleep = [&](int64_t seconds) {
    delays.push_back(seconds);
    if (delays.size() == 9) ::close(holder);  // the other program ends
  };
  HookListener listener(HookListenerInputs{"k", nullptr, nullptr, nullptr, nullptr, nullptr}, options);
  std::thread thread([&] { listener.run(); });
  EXPECT_EQ(listener.wait_until_serving(std::chrono::seconds(10)), port);
  listener.stop();
  thread.join();

  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  const std::string log = read_file(data_file("agent.log"));
  for (int64_t d : {1, 2, 4, 8, 16, 32, 60}) {
    const std::string line = "hook listener failed to bind on " + std::to_string(port) +
                             ": Address already in use — retrying in " + std::to_string(d) + "s";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(HookListener, NoOtherSocketMayShareThePortAndOnlyIPv4LoopbackListens) {
  ListenerFixture f;
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(f.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the port was shared";
  ::close(other);

  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (v6 >= 0) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(f.port));
    a6.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0) << "something listens on [::1]";
    ::close(v6);
  }
}

// The listening socket of this process on `port`.
int listening_fd(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (port_of(fd) == port) return fd;
  }
  return -1;
}

TEST(HookListener, WhenServingEndsItSaysWhyAndBindsAgain) {
  ListenerFixture f;
  const int first_port = f.port;
  const int fd = listening_fd(first_port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accepting fails from now on

  int port = 0;
  for (int i = 0; i < 200 && (port == 0 || port == first_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port = f.listener->wait_until_serving(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0);
  EXPECT_NE(read_file(data_file("agent.log")).find("hook listener stopped serving: "), std::string::npos);
  f.port = port;
  EXPECT_EQ(f.send(f.request("GET", "/ping")).status, 200);
}

}  // namespace
}  // namespace vantrel
