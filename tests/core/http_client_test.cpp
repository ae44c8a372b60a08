// The shared HTTP client against the loopback stand-in service.
#include "core/http_client.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using testing::StandInService;

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::build(std::move(options));
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// A loopback port with nothing listening on it.
int closed_port() {
  int port;
  {
    StandInService gone;
    port = gone.port();
  }
  return port;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeReply) {
  StandInService service;
  Reply reply{201, "{\"ok\":true}"};
  reply.headers.emplace("X-Vantrel-Update", "required");
  reply.headers.emplace("Set-Cookie", "a=1");
  reply.headers.emplace("Set-Cookie", "b=2");
  service.always("POST", "/api/thing", reply);
  service.always("PUT", "/upload", Reply{200, ""});

  HttpClientOptions options;
  options.default_headers = {{"x-default", "one"}, {"x-overridden", "default"}};
  auto client = make_client(options);

  HttpRequest post = HttpRequest::post(service.url() + "/api/thing?since=5", "{\"a\":1}");
  post.set_header("X-Overridden", "request");
  auto got = client->send(post);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  EXPECT_EQ(got->header("x-vantrel-update"), "required");
  EXPECT_EQ(got->header("X-VANTREL-UPDATE"), "required");
  EXPECT_FALSE(got->header("x-missing"));
  int cookies = 0;
  for (const HttpHeader& h : got->headers) {
    EXPECT_EQ(h.name, [&] {
      std::string l = h.name;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }());
    if (h.name == "set-cookie") ++cookies;
  }
  EXPECT_EQ(cookies, 2);

  HttpRequest put;
  put.method = "PUT";
  put.url = service.url() + "/upload";
  put.body = std::string("\xff\xd8jpeg\0bytes", 12);
  put.set_header("Content-Type", "image/jpeg");
  ASSERT_TRUE(client->send(put));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/thing?since=5");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-default"), "one");
  EXPECT_EQ(requests[0].header("x-overridden"), "request");
  EXPECT_EQ(requests[0].headers.count("x-overridden"), 1u);
  EXPECT_FALSE(requests[0].has_header("expect"));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, put.body);
  EXPECT_EQ(requests[1].header("content-type"), "image/jpeg");
}

TEST(HttpClient, BodyWithoutContentTypeGetsNoFormTypeAndEmptyReplyIsFine) {
  StandInService service;
  service.always("POST", "/x", Reply{204, ""});
  auto client = make_client();
  auto got = client->send(HttpRequest::post(service.url() + "/x", "raw", ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(got->body, "");
  EXPECT_FALSE(service.requests()[0].has_header("content-type"));
}

TEST(HttpClient, TimeoutAndRefusedConnectionAreTransportErrors) {
  StandInService service;
  Reply slow{200, "late"};
  slow.delay = std::chrono::milliseconds(1200);
  service.always("GET", "/slow", slow);
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto client = make_client(options);

  auto timed_out = client->send(HttpRequest::get(service.url() + "/slow"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::timeout);
  EXPECT_NE(timed_out.error().message.find("imeout"), std::string::npos) << timed_out.error().message;

  auto refused = client->send(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::connect);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(HttpClient, RedirectsAreReturnedUnlessFollowingWasAsked) {
  StandInService service;
  Reply moved{302, ""};
  moved.headers.emplace("Location", "/there");
  service.always("GET", "/here", moved);
  service.always("GET", "/there", Reply{200, "arrived"});

  auto plain = make_client()->send(HttpRequest::get(service.url() + "/here"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/there");
  EXPECT_EQ(service.requests_to("/there").size(), 0u);

  HttpClientOptions follow;
  follow.follow_redirects = true;
  auto followed = make_client(follow)->send(HttpRequest::get(service.url() + "/here"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_FALSE(followed->header("location"));  // the headers are the final reply's
}

TEST(HttpClient, OnlyHttpAndHttpsAndHttpsOnlyExceptLoopbackWhenAsked) {
  StandInService service;
  service.always("GET", "/ok", Reply{200, "fine"});
  auto open = make_client();
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "not a url", ""}) {
    auto got = open->send(HttpRequest::get(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, HttpError::Kind::refused_url) << url;
  }

  HttpClientOptions strict;
  strict.https_only_except_loopback = true;
  auto guarded = make_client(strict);
  auto plain = guarded->send(HttpRequest::get("http://storage.vantrel.example/bucket/key?sig=1"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpError::Kind::refused_url);
  auto loopback = guarded->send(HttpRequest::get(service.url() + "/ok"));
  ASSERT_TRUE(loopback) << loopback.error().message;
  EXPECT_EQ(loopback->body, "fine");
  auto localhost = guarded->send(HttpRequest::get("http://localhost:" + std::to_string(service.port()) + "/ok"));
  ASSERT_TRUE(localhost) << localhost.error().message;

  // A redirect from a loopback http URL may not lead to plain http either.
  Reply moved{302, ""};
  moved.headers.emplace("Location", service.url() + "/ok");
  service.always("GET", "/hop", moved);
  strict.follow_redirects = true;
  auto hop = make_client(strict)->send(HttpRequest::get(service.url() + "/hop"));
  ASSERT_FALSE(hop);
  EXPECT_EQ(service.requests_to("/ok").size(), 2u);
}

TEST(HttpClient, ResponseCapStopsOversizedBodies) {
  StandInService service;
  service.always("GET", "/small", Reply{200, std::string(1000, 'a')});
  service.always("GET", "/big", Reply{200, std::string(5000, 'b')});
  HttpClientOptions options;
  options.max_response_bytes = 1000;
  auto client = make_client(options);
  auto small = client->send(HttpRequest::get(service.url() + "/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body.size(), 1000u);
  auto big = client->send(HttpRequest::get(service.url() + "/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpError::Kind::too_large);
}

TEST(HttpClient, BodySinkTakesTheBodyInPiecesUnderTheCap) {
  StandInService service;
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  service.always("GET", "/big", Reply{200, body, "application/octet-stream"});
  auto client = make_client({});

  std::string taken;
  size_t pieces = 0;
  HttpRequest request = HttpRequest::get(service.url() + "/big");
  request.body_sink = [&](std::string_view piece) {
    taken.append(piece);
    ++pieces;
    return true;
  };
  auto whole = client->send(request);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_TRUE(taken == body);
  EXPECT_GT(pieces, 1u);

  // The cap counts what went to the sink.
  taken.clear();
  request.max_response_bytes = body.size() - 1;
  auto capped = client->send(request);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpError::Kind::too_large);
  EXPECT_LT(taken.size(), body.size());

  // A sink that can't keep a piece ends the transfer.
  request.max_response_bytes.reset();
  request.body_sink = [](std::string_view) { return false; };
  auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::sink);
  EXPECT_EQ(refused.error().message, "the reply body could not be stored");
}

TEST(HttpClient, PerRequestCapAndUnusedBodies) {
  StandInService service;
  service.always("GET", "/big", Reply{200, std::string(5000, 'b')});
  Reply stalled{200, "{}"};
  stalled.headers.emplace("x-vantrel-update", "required");
  stalled.body_stall = std::chrono::milliseconds(3000);
  service.always("POST", "/stall", stalled);
  Reply refused{422, "{\"error\":\"bad\"}"};
  refused.body_stall = std::chrono::milliseconds(3000);
  service.always("POST", "/refused", refused);
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(1000);
  auto client = make_client(options);

  // A request's own cap lies below the client's (none here).
  HttpRequest capped = HttpRequest::get(service.url() + "/big");
  capped.max_response_bytes = 4999;
  auto big = client->send(capped);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpError::Kind::too_large);
  capped.max_response_bytes = 5000;
  EXPECT_TRUE(client->send(capped));

  // A body nothing reads is not awaited: the head is the reply.
  HttpRequest post = HttpRequest::post(service.url() + "/stall", "{}");
  EXPECT_FALSE(client->send(post)) << "the stalled body runs out the time limit";
  post.body_unused = true;
  auto head = client->send(post);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("x-vantrel-update"), "required");
  EXPECT_EQ(head->body, "");
  post.url = service.url() + "/refused";
  auto status = client->send(post);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 422);
}

TEST(HttpClient, HeaderInjectionIsRefusedBeforeSending) {
  StandInService service;
  service.always("GET", "/x", Reply{200, ""});
  auto client = make_client();
  HttpRequest bad_value = HttpRequest::get(service.url() + "/x");
  bad_value.set_header("Authorization", "Bearer abc\r\nX-Evil: 1");
  HttpRequest bad_name = HttpRequest::get(service.url() + "/x");
  bad_name.set_header("X Evil", "1");
  HttpRequest bad_method = HttpRequest::get(service.url() + "/x");
  bad_method.method = "GET /y HTTP/1.1\r\n";
  for (const HttpRequest& r : {bad_value, bad_name, bad_method}) {
    auto got = client->send(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpError::Kind::invalid_request);
    EXPECT_EQ(got.error().message.find("abc"), std::string::npos);  // values stay out of the text
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(HttpClient::build(HttpClientOptions{.default_headers = {{"x-a", "b\nc"}}}));
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentButNeverForLoopback) {
  StandInService proxy;
  proxy.handle("GET", "http://service.vantrel.example/api/x", [](const testing::RecordedRequest&) {
    return Reply{200, "via proxy"};
  });
  StandInService direct;
  direct.always("GET", "/api/x", Reply{200, "direct"});
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", "");
  auto client = make_client();

  auto remote = client->send(HttpRequest::get("http://service.vantrel.example/api/x"));
  ASSERT_TRUE(remote) << remote.error().message;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://service.vantrel.example/api/x");

  auto local = client->send(HttpRequest::get(direct.url() + "/api/x"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  StandInService service;
  service.handle("GET", "/echo", [](const testing::RecordedRequest& r) { return Reply{200, r.query.at("n")}; });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        auto got = client->send(HttpRequest::get(service.url() + "/echo?n=" + n));
        if (got && got->body == n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, HeaderSafeTokens) {
  EXPECT_TRUE(is_header_safe_token("dev_0123456789abcdef"));
  EXPECT_TRUE(is_header_safe_token("!~"));
  for (std::string bad : {std::string(""), std::string("a b"), std::string("a\tb"), std::string("a\r\nX: y"),
                          std::string("caf\xc3\xa9"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_header_safe_token(bad)) << bad;
}

TEST(HttpClient, StatusWithReason) {
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace vantrel
