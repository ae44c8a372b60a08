// The listener's server: the admission table, the bind retry, the port it
// keeps to itself, kept-alive connections and what happens when serving ends.
#include "shell/listener/hook_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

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
