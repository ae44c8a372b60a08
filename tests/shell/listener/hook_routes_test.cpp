// The extension listener's rules and routes, over real HTTP on an ephemeral
// port: who may ask (Host, Origin, key), what each route answers, how bodies
// are read and judged, and what reaches the sampler and the probe thread.
#include <gtest/gtest.h>

#include <httplib.h>

#include "coded_bodies.h"
#include "listener_fixture.h"

namespace vantrel {
namespace {

using testing::kListenerKey;
using testing::kListenerNow;
using testing::ListenerFixture;
using testing::RawReply;

constexpr const char* kText = "text/plain; charset=UTF-8";

TEST(HookRoutes, OnlyHostsNamingThisListenerAndExtensionOriginsGetIn) {
  ListenerFixture f;
  const std::string port = std::to_string(f.port);
  struct Case {
    std::vector<std::string> headers;
    bool admitted;
  };
  for (const Case& c : {
           Case{{}, true},
           Case{{"Origin: chrome-extension://abcdef"}, true},
           Case{{"origin: moz-extension://1234"}, true},
           Case{{"Origin: safari-web-extension://x"}, true},
           Case{{"Origin: Chrome-Extension://abcdef"}, false},
           Case{{"Origin: https://example.com"}, false},
           Case{{"Origin: null"}, false},
       }) {
    f.reset_pings();
    const RawReply r = f.send(f.request("GET", "/ping", c.headers));
    EXPECT_EQ(r.status, c.admitted ? 200 : 403) << (c.headers.empty() ? "no origin" : c.headers[0]);
    EXPECT_EQ(r.body, c.admitted ? "vantrel-agent" : "forbidden");
    EXPECT_EQ(f.ping_at(), c.admitted ? kListenerNow : 0) << "a refused request stamps nothing";
  }

  // A page whose own DNS name was pointed at 127.0.0.1 still sends its name.
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "LocalHost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(f.send("GET /ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").status, 200) << host;
  }
  for (const std::string& host : std::vector<std::string>{"rebind.example:" + port, "127.0.0.1", "127.0.0.1:1", "127.0.0.1:" + port + "0",
                                 "x127.0.0.1:" + port}) {
    const RawReply r = f.send("GET /ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "forbidden");
  }
  EXPECT_EQ(f.send("GET /ping HTTP/1.0\r\n\r\n").status, 403) << "no Host header";
}

TEST(HookRoutes, KeyRulesAndThePingStamps) {
  ListenerFixture f;
  // /ping needs no key; with a valid one it stamps the keyed time too.
  RawReply r = f.send(f.request("GET", "/ping"));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Content-Type"), kText);
  EXPECT_EQ(f.ping_at(), kListenerNow);
  EXPECT_EQ(f.keyed_ping_at(), 0);
  f.reset_pings();
  f.send(f.request("GET", "/ping", {"X-Vantrel-Key: " + kListenerKey}));
  EXPECT_EQ(f.ping_at(), kListenerNow);
  EXPECT_EQ(f.keyed_ping_at(), kListenerNow);

  std::string one_byte_off = kListenerKey;
  one_byte_off.back() ^= 1;
  for (const std::string& header : {std::string(), "x-vantrel-key: " + one_byte_off, "x-vantrel-key: " + kListenerKey + "0",
                                    "x-vantrel-key: " + kListenerKey.substr(1), std::string("x-vantrel-key: ")}) {
    f.reset_pings();
    r = f.send(f.request("GET", "/state", header.empty() ? std::vector<std::string>{} : std::vector{header}));
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, "missing or invalid key");
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(f.ping_at(), kListenerNow);
    EXPECT_EQ(f.keyed_ping_at(), 0);
  }
  f.reset_pings();
  r = f.send(f.request("GET", "/state", {"X-VANTREL-KEY: " + kListenerKey}));
  EXPECT_EQ(r.status, 200) << "the header name in any case";
  EXPECT_EQ(f.keyed_ping_at(), kListenerNow);
  EXPECT_EQ(f.ping_at(), 0);
}

TEST(HookRoutes, EachRouteAnswersInItsFormAndEverythingElseIsNotFound) {
  ListenerFixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"GET", "/state", 200, R"({"state":"idle","until":null})"},
           Case{"GET", "/settings", 200, R"({"autostart":true,"ocr":true,"screenshots":true})"},
           Case{"POST", "/resume", 200, R"({"state":"idle","until":null})"},
           Case{"POST", "/state", 404, "not found"},
           Case{"GET", "/tab", 404, "not found"},
           Case{"GET", "/state?x=1", 404, "not found"},
           Case{"GET", "/ping/", 404, "not found"},
           Case{"OPTIONS", "/state", 404, "not found"},  // preflight
           Case{"OPTIONS", "/ping", 404, "not found"},
           Case{"DELETE", "/settings", 404, "not found"},
           Case{"GET", "/", 404, "not found"},
       }) {
    const RawReply r = f.send(f.keyed(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    const bool json = c.status == 200;
    EXPECT_EQ(r.header("Content-Type"), json ? "application/json" : kText);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), json ? "*" : "");
  }
  // An unknown route is not found before any key is asked for.
  f.reset_pings();
  EXPECT_EQ(f.send(f.request("GET", "/nothing")).status, 404);
  EXPECT_EQ(f.ping_at(), 0);
  EXPECT_EQ(f.send(f.request("HEAD", "/ping")).status, 404);
}

TEST(HookRoutes, PauseAndSettingsBodiesAreReadStrictlyWithinTheirLimit) {
  ListenerFixture f;
  const std::string pause_error = "minutes must be 1–1440 or null";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string long_body = R"({"minutes": 5, "note": ")" + std::string(5000, 'a') + "\"}";
  for (const Case& c : {
           Case{R"({"minutes": 1440})", 200, R"({"state":"paused","until":)" + std::to_string(kListenerNow + 86400) + "}"},
           Case{R"({})", 200, R"({"state":"paused","until":null})"},
           Case{R"( {"minutes": null, "other": [1, {"x": 2}]} )", 200, R"({"state":"paused","until":null})"},
           Case{R"({"minutes": 0})", 400, pause_error},
           Case{R"({"minutes": 1441})", 400, pause_error},
           Case{R"({"minutes": 30.5})", 400, pause_error},
           Case{R"({"minutes": -5})", 400, pause_error},
           Case{R"({"minutes": 1e2})", 400, pause_error},
           Case{R"({"minutes": "5"})", 400, pause_error},
           Case{R"({"minutes": 5, "minutes": 6})", 400, pause_error},
           Case{R"({"minutes": 5} x)", 400, pause_error},
           Case{R"([5])", 400, pause_error},
           Case{"not json", 400, pause_error},
           Case{"", 400, pause_error},
           Case{"{\"minutes\": 5, \"x\": \"\xff\"}", 400, pause_error},  // invalid UTF-8
           Case{long_body, 400, pause_error},                           // judged on its first 4096 bytes
       }) {
    const RawReply r = f.send(f.keyed("POST", "/pause", c.body));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 60);
  }
  // A refused body changes nothing.
  f.send(f.keyed("POST", "/resume"));
  EXPECT_EQ(f.send(f.keyed("POST", "/pause", R"({"minutes": 0})")).status, 400);
  EXPECT_TRUE(f.config->lock()->tracking);

  const std::string settings_error = "expected autostart, screenshots, or ocr";
  for (const Case& c : {
           Case{R"({})", 400, settings_error},
           Case{R"({"ocr": null})", 400, settings_error},
           Case{R"({"ocr": "no"})", 400, settings_error},
           Case{R"({"ocr": false, "ocr": true})", 400, settings_error},
           Case{R"({"ocr": false, "unlisted": true})", 200, R"({"autostart":true,"ocr":false,"screenshots":true})"},
           Case{R"({"screenshots": false, "autostart": false})", 200,
                R"({"autostart":false,"ocr":false,"screenshots":false})"},
       }) {
    const RawReply r = f.send(f.keyed("POST", "/settings", c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

TEST(HookRoutes, TabReportsReachTheSamplerAndTheProbeThread) {
  ListenerFixture f;
  std::string text5000;
  for (int i = 0; i < 5000; ++i) text5000 += "é";
  std::string text4000;
  for (int i = 0; i < 4000; ++i) text4000 += "é";

  struct Case {
    std::string body;
    std::optional<TabRecord> tab;
    bool observation;
  };
  for (const Case& c : {
           Case{R"({"clear": true, "host": "a.example", "title": "T"})", TabRecord{}, false},
           Case{R"({"title": "only a title"})", std::nullopt, false},
           Case{R"({"host": "", "path": "/p"})", TabRecord{"", "/p", std::nullopt, std::nullopt}, false},
           Case{R"({"host": "docs.example", "path": "/x", "title": "Doc", "text": ")" + text5000 + "\"}",
                TabRecord{"docs.example", "/x", "Doc", text4000}, false},
           Case{R"({"clear": null, "host": "a"})", std::nullopt, false},
           Case{R"({"host": "a", "ai": {"tool": "chat", "state": "working"}})", std::nullopt, false},  // no external_id
           Case{R"({"host": "a", "host": "b"})", std::nullopt, false},
           Case{"garbage", std::nullopt, false},
       }) {
    const RawReply r = f.send(f.keyed("POST", "/tab", c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    const auto tabs = f.tabs->drain();
    ASSERT_EQ(tabs.size(), c.tab ? 1u : 0u) << c.body.substr(0, 60);
    if (c.tab) {
      EXPECT_EQ(tabs[0], *c.tab) << c.body.substr(0, 60);
    }
    EXPECT_EQ(f.observations->size(), 0u);
  }

  f.send(f.keyed("POST", "/tab",
                 R"({"ai": {"tool": "chat", "external_id": "s1", "state": "WORKING", "title": "t", "elapsedSec": 500}})"));
  f.send(f.keyed("POST", "/tab", R"({"ai": {"tool": "chat", "external_id": "s2", "state": "working"}})"));
  EXPECT_EQ(f.tabs->size(), 0u) << "no host, no tab";
  const auto seen = f.observations->drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source, "extension");
  EXPECT_EQ(seen[0].elapsed_sec, 120u);
  EXPECT_FALSE(seen[0].working);
  EXPECT_EQ(seen[0].state, SessionState::Running);
  EXPECT_EQ(seen[0].title, "t");
  EXPECT_FALSE(seen[0].project_path);
  EXPECT_TRUE(seen[1].working);
  EXPECT_EQ(seen[1].state, SessionState::Working);
  EXPECT_FALSE(seen[1].elapsed_sec);
}

TEST(HookRoutes, CompressedChunkedAndUnsizedBodiesStayWithinTheLimit) {
  ListenerFixture f;
  const std::string tab = R"({"host": "z.example"})";
  const std::string key = "x-vantrel-key: " + kListenerKey;

  // Compressed and chunked bodies are decoded.
  EXPECT_EQ(f.send(f.request("POST", "/tab", {key, "Content-Encoding: gzip"}, testing::gzip_body(tab))).body, "ok");
  EXPECT_EQ(f.send(f.request("POST", "/tab", {key, "Transfer-Encoding: chunked"}) + testing::chunked_body(tab, 5)).body, "ok");
  EXPECT_EQ(f.tabs->drain().size(), 2u);

  // Beyond the limit the body is not read: a valid report cut at 64 KiB is
  // no longer valid; a compressed one is judged on what it expands to.
  const std::string huge = R"({"host": "big.example", "text": ")" + std::string(200000, 'a') + "\"}";
  for (const std::string& bytes : {f.request("POST", "/tab", {key, "Transfer-Encoding: chunked"}) + testing::chunked_body(huge, 7000),
                                   f.request("POST", "/tab", {key, "Content-Encoding: gzip"}, testing::gzip_body(huge)),
                                   f.request("POST", "/tab", {key}, huge)}) {
    const RawReply r = f.send(bytes);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("Connection"), "close") << "the rest of the body stays unread";
  }
  EXPECT_EQ(f.tabs->size(), 0u);

  // Without any length a request has no body: answered at once, not after
  // a read time-out.
  const auto start = std::chrono::steady_clock::now();
  const RawReply r = f.send(f.request("POST", "/pause", {key}));
  EXPECT_EQ(r.status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(f.send(f.request("POST", "/resume", {key})).status, 200) << "resume needs no body";
}

TEST(HookRoutes, LinkingHandsOverTheKeyOnlyForTheConfiguredService) {
  ListenerFixture f;
  f.service.always("POST", "/api/devices/link", {200, "{}"});
  const std::string body = R"({"token": "vant_ext-token", "server": ")" + f.service.url() + "/\"}";

  RawReply r = f.send(f.request("POST", "/link", {"Origin: chrome-extension://abc"}, body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":")" + kListenerKey + "\"}");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(f.keyed_ping_at(), kListenerNow);
  EXPECT_EQ(f.ping_at(), 0) << "linking is not a ping";
  const auto sent = f.service.requests_to("/api/devices/link");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"token":"vant_ext-token"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer dev-token-1");

  f.service.clear_requests();
  for (const std::string& refused : std::vector<std::string>{R"({"token": "vant_ext-token", "server": "https://other.example"})",
                                     R"({"token": "vant_ext-token"})", R"({"server": "x"})", std::string("{")}) {
    r = f.send(f.request("POST", "/link", {}, refused));
    EXPECT_EQ(r.status, 403) << refused;
    EXPECT_EQ(r.body, "forbidden");
  }
  EXPECT_TRUE(f.service.requests().empty()) << "the token goes to no other server";
}

TEST(HookRoutes, WithoutAListenerKeyNothingLinks) {
  ListenerFixture f({}, "");
  f.service.always("POST", "/api/devices/link", {200, "{}"});
  const std::string body = R"({"token": "vant_ext-token", "server": ")" + f.service.url() + "\"}";
  EXPECT_EQ(f.send(f.request("POST", "/link", {}, body)).status, 403);
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_EQ(f.send(f.request("GET", "/state", {"x-vantrel-key: "})).status, 401) << "an empty key opens nothing";
}

}  // namespace
}  // namespace vantrel
