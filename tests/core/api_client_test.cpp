// Service requests: client header, bearer token, outcome codes and the
// update-required flag, against the loopback stand-in service.
#include "core/api_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "core/client_kind.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::StandInService;

std::shared_ptr<HttpClient> short_client() {
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.default_headers.push_back({kClientHeader, "desktop/0.3.4"});
  return *HttpClient::build(options);
}

Reply with_update(int status, std::string value) {
  Reply r{status, "{}"};
  r.headers.emplace(kUpdateHeader, std::move(value));
  return r;
}

TEST(ApiClient, SendsBearerTokenAndClientHeader) {
  StandInService service;
  service.always("POST", "/api/desktop/heartbeat", Reply{200, "{\"commands\":[]}"});
  ASSERT_NE(api_client(), nullptr);
  auto got = authorized_send("dev-token-1", HttpRequest::post(service_url(service.url() + "//",
                                                                         "/api/desktop/heartbeat"), "{}"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "{\"commands\":[]}");
  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/desktop/heartbeat");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer dev-token-1");
  EXPECT_EQ(sent[0].header("x-vantrel-client"), std::string(client_kind()) + "/" + build::kVersion);
  EXPECT_EQ(sent[0].headers.count("x-vantrel-client"), 1u);
}

TEST(ApiClient, UploadClientCarriesNoClientHeader) {
  StandInService service;
  service.always("POST", "/api/ingest", Reply{200, "{}"});
  auto client = upload_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(upload_client().value(), *client);  // built once
  ASSERT_TRUE((*client)->send(HttpRequest::post(service.url() + "/api/ingest", "{}")));
  EXPECT_FALSE(service.requests()[0].has_header("x-vantrel-client"));
  EXPECT_FALSE(service.requests()[0].has_header("authorization"));

  HttpRequest r;
  with_client_header(r, client_id_value());
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "x-vantrel-client");
}

TEST(ApiClient, TokenThatIsNotVisibleAsciiIsNeverSent) {
  StandInService service;
  service.always("GET", "/api/desktop/session", Reply{200, "{}"});
  const std::string url = service.url() + "/api/desktop/session";
  EXPECT_EQ(authorized_send("", HttpRequest::get(url)).error(), "unpaired");
  for (const char* token : {"tok en", "tok\r\nX-Evil: 1", "tok\xc3\xa9", "tok\t"})
    EXPECT_EQ(authorized_send(token, HttpRequest::get(url)).error(), "signed_out") << token;
  HttpRequest r = HttpRequest::get(url);
  EXPECT_FALSE(set_bearer_token(r, "a b"));
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST(ApiClient, OutcomeCodes) {
  StandInService service;
  service.always("GET", "/ok", Reply{200, "{\"a\":1}"});
  service.always("GET", "/empty", Reply{204, ""});
  service.always("GET", "/gone", Reply{401, "{}"});
  service.always("GET", "/moved", Reply{302, ""});
  service.always("GET", "/missing", Reply{404, "{}"});
  service.always("GET", "/down", Reply{503, "{}"});
  Reply slow{200, "{}"};
  slow.delay = std::chrono::milliseconds(1000);
  service.always("GET", "/slow", slow);
  int closed;
  {
    StandInService gone;
    closed = gone.port();
  }
  auto client = short_client();
  struct Case {
    std::string url;
    std::string outcome;  // "" for a reply
  };
  for (const Case& c : std::vector<Case>{{service.url() + "/ok", ""},
                                         {service.url() + "/empty", ""},
                                         {service.url() + "/gone", "signed_out"},
                                         {service.url() + "/moved", "server"},
                                         {service.url() + "/missing", "server"},
                                         {service.url() + "/down", "server"},
                                         {service.url() + "/slow", "offline"},
                                         {"http://127.0.0.1:" + std::to_string(closed) + "/", "offline"}}) {
    auto got = authorized_send(client.get(), "tok", HttpRequest::get(c.url));
    if (c.outcome.empty()) {
      EXPECT_TRUE(got) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.outcome) << c.url;
    }
  }
  auto empty = authorized_send(client.get(), "tok", HttpRequest::get(service.url() + "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(authorized_send(nullptr, "tok", HttpRequest::get(service.url() + "/ok")).error(), "offline");
}

TEST(ApiClient, UpdateRequiredHeaderRule) {
  StandInService service;
  service.then("GET", "/r", with_update(401, "required"));
  service.then("GET", "/r", Reply{200, "{}"});
  service.then("GET", "/r", with_update(200, "Required"));
  auto client = short_client();
  auto& flag = update_required_flag();
  flag = false;

  EXPECT_EQ(authorized_send(client.get(), "tok", HttpRequest::get(service.url() + "/r")).error(), "signed_out");
  EXPECT_TRUE(flag);
  EXPECT_TRUE(authorized_send(client.get(), "tok", HttpRequest::get(service.url() + "/r")));
  EXPECT_TRUE(flag);  // no header: unchanged
  EXPECT_TRUE(authorized_send(client.get(), "tok", HttpRequest::get(service.url() + "/r")));
  EXPECT_FALSE(flag);  // case matters

  const auto reply = [](std::optional<std::string> value) {
    HttpResponse r;
    r.status = 200;
    if (value) r.headers.push_back({"x-vantrel-update", *value});
    return r;
  };
  struct Step {
    std::optional<std::string> value;
    bool before;
    bool after;
  };
  for (const Step& s : std::vector<Step>{{"required", false, true},
                                         {"", true, false},
                                         {"optional", true, false},
                                         {std::nullopt, true, true},
                                         {std::nullopt, false, false},
                                         {"requir\xc3\xa9", true, true},
                                         {"requir\xc3\xa9", false, false},
                                         {"required\x01", false, false},
                                         {"\trequired", false, false}}) {
    flag = s.before;
    check_update_required_header(reply(s.value));
    EXPECT_EQ(flag.load(), s.after) << (s.value ? *s.value : "<absent>");
  }
  // Only the first value counts.
  HttpResponse two = reply("required");
  two.headers.push_back({"x-vantrel-update", "no"});
  flag = false;
  check_update_required_header(two);
  EXPECT_TRUE(flag);
  flag = false;
}

TEST(ApiClient, ServiceUrlDropsTrailingSlashesOnly) {
  EXPECT_EQ(service_url("https://app.vantrel.example", "/api/ingest"), "https://app.vantrel.example/api/ingest");
  EXPECT_EQ(service_url("https://app.vantrel.example///", "/api/ingest"), "https://app.vantrel.example/api/ingest");
  EXPECT_EQ(service_url("https://h/base/", "/api/desktop/session?since=1"), "https://h/base/api/desktop/session?since=1");
}

// The client header is fixed when the API client is first built; a kind
// still unset then stays "desktop" for the whole process. Runs in a child so
// this process's own client is not the one built.
TEST(ApiClientDeathTest, UnsetKindAtFirstUseStaysDesktop) {
  // A fresh process: this one may have built its client already.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StandInService service;
        service.always("GET", "/x", Reply{200, "{}"});
        const HttpClient* client = api_client();
        set_client_kind(ClientKind::agent);
        auto got = authorized_send("tok", HttpRequest::get(service.url() + "/x"));
        const bool ok = client != nullptr && got && client_kind() == "agent" &&
                        service.requests().at(0).header("x-vantrel-client") == "desktop/0.3.4";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace vantrel
