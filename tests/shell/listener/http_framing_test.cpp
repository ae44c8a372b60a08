// How the listener frames requests, over raw sockets: a refused request ends
// its connection (its bytes are never run as requests), header values are
// taken byte for byte, the head has size and time limits, admission counts
// requests and not connections, and a closing connection is not reset.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "listener_fixture.h"
#include "support/eventually.h"

namespace vantrel {
namespace {

using testing::connect_loopback;
using testing::eventually;
using testing::kListenerKey;
using testing::ListenerFixture;
using testing::parse_replies;
using testing::raw_session;
using testing::RawEnd;
using testing::RawReply;
using testing::read_file;

std::string config_file() { return read_file(data_file("config.json")); }

struct FramingCase {
  std::string name;
  std::string bytes;  // the whole exchange; $HOST is this listener's Host header value
  std::vector<int> statuses;  // every reply, in order
  std::string body;           // of the last reply
};

std::string with_host(std::string bytes, int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (size_t at; (at = bytes.find("$HOST")) != std::string::npos;) bytes.replace(at, 5, host);
  return bytes;
}

// Sends the case's bytes: every reply as listed, the last one closing its
// connection (without a reset), and nothing changed.
void expect_refused(const ListenerFixture& f, const FramingCase& c) {
  const std::string before = config_file();
  const auto session = raw_session(f.port, with_host(c.bytes, f.port), std::chrono::seconds(5));
  const auto replies = parse_replies(session.text);
  std::vector<int> statuses;
  for (const RawReply& r : replies) statuses.push_back(r.status);
  EXPECT_EQ(statuses, c.statuses) << c.name;
  EXPECT_EQ(session.end, RawEnd::closed) << c.name << ": the connection must end, without a reset";
  if (!replies.empty()) {
    EXPECT_EQ(replies.back().body, c.body) << c.name;
    EXPECT_EQ(replies.back().headers.count("connection"), 1u) << c.name;
    EXPECT_EQ(replies.back().header("Connection"), "close") << c.name;
  }
  EXPECT_EQ(config_file(), before) << c.name << ": nothing may change";
  EXPECT_TRUE(f.config->lock()->tracking) << c.name;
}

TEST(HttpFraming, RefusedOrMalformedRequestsEndTheirConnectionAndChangeNothing) {
  ListenerFixture f;
  const std::string key = "x-vantrel-key: " + kListenerKey + "\r\n";
  const std::string pause_body = R"({"minutes":45})";
  const std::string pause = "POST /pause HTTP/1.1\r\nHost: $HOST\r\n" + key +
                            "Content-Length: " + std::to_string(pause_body.size()) + "\r\n\r\n" + pause_body;
  const auto pause_with_length = [&](const std::string& length) {
    return "POST /pause HTTP/1.1\r\nHost: $HOST\r\n" + key + "Content-Length: " + length + "\r\n\r\n" + pause_body;
  };
  const std::string bad = "bad request";
  for (const FramingCase& c : std::vector<FramingCase>{
           // An unknown method is not found; its body, a whole keyed pause, is never run.
           {"unknown method with a request as its body",
            "BREW /ping HTTP/1.1\r\nHost: $HOST\r\nContent-Length: " + std::to_string(with_host(pause, f.port).size()) +
                "\r\n\r\n" + pause,
            {404}, "not found"},
           {"unknown method, connection close", "BREW /ping HTTP/1.1\r\nHost: $HOST\r\nConnection: close\r\n\r\n",
            {404}, "not found"},
           {"pause behind an unparsable request line", "GET /ping HTTP/1.1 extra\r\nHost: $HOST\r\n\r\n" + pause,
            {400}, bad},
           {"Content-Length -1", pause_with_length("-1"), {400}, bad},
           {"Content-Length too large", pause_with_length("99999999999999999999999"), {400}, bad},
           {"Content-Length 14 14", pause_with_length("14 14"), {400}, bad},
           {"Content-Length 14, 14", pause_with_length("14, 14"), {400}, bad},
           {"two Content-Length headers",
            "POST /pause HTTP/1.1\r\nHost: $HOST\r\n" + key + "Content-Length: 14\r\nContent-Length: 14\r\n\r\n" +
                pause_body,
            {400}, bad},
           {"a length and a transfer coding",
            "POST /pause HTTP/1.1\r\nHost: $HOST\r\n" + key +
                "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n" + pause_body + "\r\n0\r\n\r\n",
            {400}, bad},
           {"a transfer coding other than chunked",
            "POST /pause HTTP/1.1\r\nHost: $HOST\r\n" + key + "Transfer-Encoding: gzip\r\n\r\n" + pause_body, {400},
            bad},
           {"two Host headers", "GET /ping HTTP/1.1\r\nHost: $HOST\r\nHost: $HOST\r\n\r\n", {400}, bad},
           {"no Host header", "GET /ping HTTP/1.1\r\n\r\n", {400}, bad},
           {"space before the colon", "GET /ping HTTP/1.1\r\nHost: $HOST\r\nOrigin : chrome-extension://abc\r\n\r\n",
            {400}, bad},
           {"folded header line", "GET /ping HTTP/1.1\r\nHost: $HOST\r\nX-A: 1\r\n  2\r\n\r\n", {400}, bad},
           {"bare line feeds", "GET /ping HTTP/1.1\nHost: $HOST\n\n", {400}, bad},
           {"control byte in a value", "GET /ping HTTP/1.1\r\nHost: $HOST\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", {400},
            bad},
           {"unknown version", "GET /ping HTTP/2.0\r\nHost: $HOST\r\n\r\n", {400}, bad},
           {"request line over its limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: $HOST\r\n\r\n",
            {400}, bad},
           {"header line over its limit", "GET /ping HTTP/1.1\r\nHost: $HOST\r\nX-A: " + std::string(9000, 'a') +
                                              "\r\n\r\n",
            {431}, "request header fields too large"},
           {"too many header lines", [] {
              std::string h = "GET /ping HTTP/1.1\r\nHost: $HOST\r\n";
              for (int i = 0; i < 101; ++i) h += "X:a\r\n";
              return h + "\r\n";
            }(),
            {431}, "request header fields too large"},
       })
    expect_refused(f, c);
}

// Chunk lines and trailer lines read as strictly as heads: a chunk size may
// carry extensions of the message syntax (";" name ["=" token or quoted
// string]) and trailers are header lines; anything else is 400 and a close,
// and the request behind it is never run.
TEST(HttpFraming, ChunkExtensionsAndTrailersFollowTheMessageSyntax) {
  ListenerFixture f;
  const std::string body = R"({"minutes":45})";  // 14 bytes: chunk size "e"
  const std::string head = "POST /pause HTTP/1.1\r\nHost: $HOST\r\nx-vantrel-key: " + kListenerKey +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: $HOST\r\nConnection: close\r\n\r\n";
  const auto with_chunk_line = [&](const std::string& line) { return head + line + "\r\n" + body + "\r\n0\r\n\r\n" + ping; };
  const auto with_trailers = [&](const std::string& trailers) { return head + "e\r\n" + body + "\r\n0\r\n" + trailers + ping; };
  const std::string bad = "bad request";
  for (const FramingCase& c : std::vector<FramingCase>{
           {"an extension without a name", with_chunk_line("e;"), {400}, bad},
           {"an extension of spaces", with_chunk_line("e; "), {400}, bad},
           {"a value without a name", with_chunk_line("e;=b"), {400}, bad},
           {"a name with an empty value", with_chunk_line("e;a="), {400}, bad},
           {"an unclosed quote", with_chunk_line("e;a=\"b"), {400}, bad},
           {"a quote ending in a backslash", with_chunk_line("e;a=\"b\\\""), {400}, bad},
           {"a bare LF in an extension", with_chunk_line("e;a=b\nc"), {400}, bad},
           {"a bare CR in an extension", with_chunk_line("e;a=b\rc"), {400}, bad},
           {"a NUL in an extension", with_chunk_line("e;a=b" + std::string(1, '\0')), {400}, bad},
           {"a NUL in a quoted value", with_chunk_line("e;a=\"b" + std::string(1, '\0') + "\""), {400}, bad},
           {"a separator in a token value", with_chunk_line("e;a=b,c"), {400}, bad},
           {"spaces after the size", with_chunk_line("e "), {400}, bad},
           {"a size ended by a bare LF", head + "e\n" + body + "\r\n0\r\n\r\n" + ping, {400}, bad},
           {"a folded trailer line", with_trailers("X-T: a\r\n b\r\n\r\n"), {400}, bad},
           {"a trailer line without a colon", with_trailers("X-T\r\n\r\n"), {400}, bad},
           {"a space before a trailer's colon", with_trailers("X-T : a\r\n\r\n"), {400}, bad},
           {"a control byte in a trailer", with_trailers("X-T: a\x01\r\n\r\n"), {400}, bad},
           {"trailers ended by a bare LF", with_trailers("\nGET /nope HTTP/1.1\r\nHost: $HOST\r\n\r\n"), {400}, bad},
           {"a trailer ended by a bare LF", with_trailers("X-T: a\n\r\n"), {400}, bad},
       })
    expect_refused(f, c);
  // What the syntax allows is read, and the connection goes on.
  for (const std::string& good : {with_chunk_line("e;a"), with_chunk_line("e ; a = b ;c"),
                                  with_chunk_line("E;a=\"q \\\" \t\x80;\""), with_chunk_line("00e;a=b"),
                                  with_trailers("X-T: a\r\nX-U:\r\n\r\n")}) {
    const auto replies = parse_replies(raw_session(f.port, with_host(good, f.port), std::chrono::seconds(5)).text);
    ASSERT_EQ(replies.size(), 2u) << good;
    EXPECT_EQ(replies[0].status, 200) << good;
    EXPECT_EQ(replies[1].body, "vantrel-agent") << good;
    EXPECT_FALSE(f.config->lock()->tracking) << good;
    ASSERT_EQ(f.send(f.keyed("POST", "/resume")).status, 200);
  }
}

TEST(HttpFraming, HeaderValuesAreTakenByteForByte) {
  const std::string key = "vrq_0123456789abcdef0123456789ab";
  ListenerFixture f({}, key);
  const std::string port = std::to_string(f.port);
  struct Case {
    std::string name;
    std::string headers;  // whole lines after the request line
    int status;
    std::string body;
  };
  std::string encoded_key = key;
  encoded_key.replace(3, 1, "%5F");
  for (const Case& c : std::vector<Case>{
           {"empty Origin", "Host: 127.0.0.1:" + port + "\r\nOrigin:\r\n", 403, "forbidden"},
           {"Origin of spaces", "Host: 127.0.0.1:" + port + "\r\nOrigin:   \r\n", 403, "forbidden"},
           {"percent-encoded Origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: chrome-extension%3A%2F%2Fabc\r\n", 403,
            "forbidden"},
           {"half-encoded Origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: moz-extension%3a//abc\r\n", 403,
            "forbidden"},
           {"percent-encoded Host", "Host: 127.0.0.1%3A" + port + "\r\n", 403, "forbidden"},
           {"Origin with spaces around it", "Host: 127.0.0.1:" + port + "\r\nOrigin:  moz-extension://abc \t\r\n", 200,
            "vantrel-agent"},
       }) {
    const RawReply r = f.send("GET /ping HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The key is compared as sent: its "_" percent-encoded is another key.
  RawReply r = f.send(f.request("GET", "/state", {"x-vantrel-key: " + encoded_key}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "missing or invalid key");
  EXPECT_EQ(f.send(f.request("GET", "/state", {"x-vantrel-key: " + key})).status, 200);

  // No ranges: the whole body, always.
  r = f.send(f.request("GET", "/ping", {"Range: bytes=0-1"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "vantrel-agent");
  EXPECT_FALSE(r.has_header("Content-Range"));
}

TEST(HttpFraming, PipelinedRequestsAreAnsweredInOrderAndHeadGetsNoBody) {
  ListenerFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  const std::string key = "x-vantrel-key: " + kListenerKey + "\r\n";
  const auto session = raw_session(f.port,
                                   "\r\nGET /ping HTTP/1.1\r\n" + host + "\r\n" +
                                       "POST /resume HTTP/1.1\r\n" + host + key + "Content-Length: 0\r\n\r\n" +
                                       "GET /state HTTP/1.1\r\n" + host + key + "\r\n" +
                                       "HEAD /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                                   std::chrono::seconds(5));
  const auto replies = parse_replies(session.text);
  ASSERT_EQ(replies.size(), 4u) << session.text;
  EXPECT_EQ(replies[0].body, "vantrel-agent");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[2].body, R"({"state":"idle","until":null})");
  EXPECT_EQ(replies[3].status, 404);
  EXPECT_EQ(replies[3].header("Content-Length"), "9");
  EXPECT_EQ(replies[3].header("Connection"), "close");
  // The HEAD reply is its head alone.
  EXPECT_EQ(session.text.substr(session.text.size() - 4), "\r\n\r\n");
  EXPECT_EQ(session.end, RawEnd::closed);
}

TEST(HttpFraming, AFloodOfHeaderLinesIsCutAtTheLimit) {
  ListenerFixture f;
  // 819 200 lines "X:a", 4 MiB.
  std::string flood = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  flood.reserve(4 * 1024 * 1024 + 64);
  for (int i = 0; i < 819'200; ++i) flood += "X:a\r\n";
  flood += "\r\n";
  const auto session = raw_session(f.port, flood, std::chrono::seconds(10));
  const auto replies = parse_replies(session.text);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 431);
  EXPECT_EQ(replies[0].header("Connection"), "close");
  EXPECT_NE(session.end, RawEnd::timed_out) << "the connection ends after the reply";
  EXPECT_TRUE(eventually([&] { return f.listener->inflight()->numbers().empty(); }));
}

TEST(HttpFraming, ASlowHeadIsClosedAfterItsTimeAndLeavesTheTable) {
  HookListenerOptions options;
  options.head_timeout_sec = 1;
  ListenerFixture f(options);
  // Eight connections that begin a request and go quiet.
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_loopback(f.port));
    ASSERT_EQ(::send(slow.back(), "GET /pi", 7, MSG_NOSIGNAL), 7);
  }
  ASSERT_TRUE(eventually([&] { return f.listener->inflight()->numbers().size() == 8; }));
  EXPECT_EQ(f.send(f.request("GET", "/ping")).status, 503);
  // Their time is up: each is closed, and the table makes room at once,
  // without waiting for the 30 s pruning.
  ASSERT_TRUE(eventually([&] { return f.listener->inflight()->numbers().empty(); }, std::chrono::seconds(5)));
  for (int fd : slow) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a reply";
    ::close(fd);
  }
  EXPECT_EQ(f.send(f.request("GET", "/ping")).status, 200);
}

TEST(HttpFraming, KeptAliveConnectionsBetweenRequestsHoldNoAdmission) {
  HookListenerOptions options;
  options.keep_alive_timeout_sec = 60;
  ListenerFixture f(options);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(connect_loopback(f.port));
    ASSERT_EQ(::send(kept.back(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  }
  for (int fd : kept) {
    std::string got;
    char buf[512];
    while (got.find("vantrel-agent") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ASSERT_TRUE(eventually([&] { return f.listener->inflight()->numbers().empty(); }));
  // A ninth connection is served while the eight sit idle, and so is a
  // next request on one of them.
  EXPECT_EQ(f.send(f.request("GET", "/ping")).status, 200);
  ASSERT_EQ(::send(kept[0], ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  char buf[512];
  const ssize_t n = ::recv(kept[0], buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  for (int fd : kept) ::close(fd);
}

TEST(HttpFraming, AClientThatSendsPastTheLimitBeforeReadingGetsTheWholeReply) {
  ListenerFixture f;
  // A body far past the pause limit, and requests pipelined behind a reply
  // that closes: read only after every byte is sent, with no reset.
  const std::string big = R"({"minutes": 5, "pad": ")" + std::string(300'000, 'a') + "\"}";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  std::string pipelined = "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  for (int i = 0; i < 2000; ++i) pipelined += "GET /ping HTTP/1.1\r\n" + host + "\r\n";
  for (const std::string& bytes : {f.keyed("POST", "/pause", big), pipelined}) {
    const auto session = raw_session(f.port, bytes, std::chrono::seconds(10), /*read_after_send=*/true);
    const auto replies = parse_replies(session.text);
    ASSERT_EQ(replies.size(), 1u) << bytes.substr(0, 40);
    EXPECT_EQ(replies[0].header("Connection"), "close");
    EXPECT_EQ(session.sent, bytes.size());
    EXPECT_EQ(session.end, RawEnd::closed) << bytes.substr(0, 40);
  }
  EXPECT_TRUE(f.config->lock()->tracking);
}

}  // namespace
}  // namespace vantrel
