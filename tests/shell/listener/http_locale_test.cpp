// Protocol text is ASCII: header names, tokens and the values the listener
// looks at fold and classify the same under any process locale. The desktop
// program runs under the user's locale (GTK sets it from the environment),
// and in tr_TR "I" lower-cases to itself, so "TRANSFER-ENCODING" would not
// be seen; in single-byte locales bytes of 0x80 and above are letters.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coded_bodies.h"
#include "listener_fixture.h"
#include "shell/listener/http_request_head.h"
#include "support/process_locale.h"

namespace vantrel {
namespace {

using testing::kListenerKey;
using testing::ListenerFixture;
using testing::parse_replies;
using testing::ProcessLocale;
using testing::raw_session;
using testing::RawReply;

// What the server sent on a connection that sends `head`, waits for an
// interim reply a moment and then sends `body`.
std::string exchange_with_pause(int port, const std::string& head, const std::string& body) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 500) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  while (::poll(&p, 1, 3000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(HttpLocale, CapitalHeaderNamesAndValuesAreReadUnderATurkishLocale) {
  ProcessLocale locale("tr_TR.UTF-8");
  if (!locale.active()) GTEST_SKIP() << "tr_TR.UTF-8 can't be made here: " << locale.why_not();
  ListenerFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  const std::string key = "x-vantrel-key: " + kListenerKey + "\r\n";
  const std::string body = R"({"minutes":45})";
  const std::string ping = "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";

  // A chunked body is a body, not the next request.
  auto replies = parse_replies(raw_session(f.port,
                                           "POST /pause HTTP/1.1\r\n" + host + key +
                                               "TRANSFER-ENCODING: CHUNKED\r\n\r\ne\r\n" + body + "\r\n0\r\n\r\n" + ping,
                                           std::chrono::seconds(5))
                                   .text);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].body, "vantrel-agent");
  EXPECT_FALSE(f.config->lock()->tracking);
  ASSERT_EQ(f.send(f.keyed("POST", "/resume")).status, 200);

  // A gzip body named in capitals is undone.
  const std::string gz = testing::gzip_body(body);
  RawReply r = f.send("POST /pause HTTP/1.1\r\n" + host + key + "CONTENT-ENCODING: GZIP\r\nCONTENT-LENGTH: " +
                      std::to_string(gz.size()) + "\r\nCONNECTION: CLOSE\r\n\r\n" + gz);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_FALSE(f.config->lock()->tracking);

  // A web page's origin is refused however its name is written.
  r = f.send("GET /ping HTTP/1.1\r\n" + host + "ORIGIN: https://evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 403);

  // "100-CONTINUE" asks for the interim reply.
  const std::string got = exchange_with_pause(
      f.port, "POST /pause HTTP/1.1\r\n" + host + key + "EXPECT: 100-CONTINUE\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
      "{}");
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

TEST(HttpLocale, OnlyASCIIMakesATokenUnderASingleByteLocale) {
  ProcessLocale locale("tr_TR.ISO-8859-9");
  if (!locale.active()) GTEST_SKIP() << "tr_TR.ISO-8859-9 can't be made here: " << locale.why_not();
  // "G\xe9T": \xe9 is a letter in this locale, not in HTTP.
  for (const std::string& head : {std::string("G\xe9T /ping HTTP/1.1\r\nHost: h\r\n\r\n"),
                                  std::string("GET /ping HTTP/1.1\r\nHost: h\r\nX-\xe9: a\r\n\r\n")}) {
    RequestHeadParser parser;
    EXPECT_EQ(parser.parse(head), RequestHeadParser::State::failed) << head;
    EXPECT_EQ(parser.error_status(), 400) << head;
  }
}

TEST(HttpFraming, AnHttp10RequestGetsNoInterimReply) {
  ListenerFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  const std::string key = "x-vantrel-key: " + kListenerKey + "\r\n";
  const std::string rest = host + key + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  const std::string old = exchange_with_pause(f.port, "POST /pause HTTP/1.0\r\n" + rest, "{}");
  EXPECT_EQ(old.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << old;
  const std::string current = exchange_with_pause(f.port, "POST /pause HTTP/1.1\r\nConnection: close\r\n" + rest, "{}");
  EXPECT_EQ(current.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << current;
}

}  // namespace
}  // namespace vantrel
