#include "core/connect.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/utf8.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using testing::StandInService;
using testing::TempHome;

constexpr const char* kClaim = "/api/devices/claim";
constexpr const char* kCode = "0123456789abcdef0123456789abcdef";

class RecordingLoginItems : public LoginItems {
 public:
  Status enable() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("enable");
    return {};
  }
  Status disable() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("disable");
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeApp : public ConnectApp {
 public:
  void show_widget() override { ++widget_shown; }
  LoginItems& login_items() override { return login; }
  std::atomic<int> widget_shown{0};
  RecordingLoginItems login;
};

DeviceNameSources fixed_name(std::string name) {
  DeviceNameSources sources;
  sources.computer_name = [name] { return std::optional<std::string>(name + "\n"); };
  return sources;
}

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() {
    Config config = default_config();
    config.server_url = "https://example.invalid";
    config.tracking = true;
    config_ = std::make_shared<SharedConfig>(config);
    state_ = std::make_shared<SharedConnectState>(std::string("waiting"));
    attempt_ = std::make_shared<ConnectAttempt>(1);
    auth_failed_ = std::make_shared<SharedFlag>(true);
    app_ = std::make_shared<FakeApp>();
    options_.poll_interval = std::chrono::milliseconds(1);
    options_.name_sources = fixed_name("Test box");
  }

  // Runs the worker to its end; the first outcome it handed back.
  Status run(const std::string& base_url, uint64_t attempt = 1) {
    std::promise<Status> promise;
    std::future<Status> first = promise.get_future();
    ConnectInputs inputs{std::move(promise), app_, base_url, kCode, attempt_, state_, config_, auth_failed_, attempt};
    run_connect_claim(std::move(inputs), options_);
    return first.get();
  }

  std::string state() { return *state_->lock(); }
  Config config() { return *config_->lock(); }
  std::string log_text() const { return testing::read_file(home_.data_dir() / "agent.log"); }

  TempHome home_;
  StandInService service_;
  std::shared_ptr<SharedConfig> config_;
  std::shared_ptr<SharedConnectState> state_;
  std::shared_ptr<ConnectAttempt> attempt_;
  std::shared_ptr<SharedFlag> auth_failed_;
  std::shared_ptr<FakeApp> app_;
  ConnectOptions options_;
};

TEST_F(ConnectTest, ClaimThenPollsUntilTheTokenIsStored) {
  for (bool autostart : {true, false}) {
    SCOPED_TRACE(autostart);
    service_.clear_requests();
    config_->lock()->autostart = autostart;
    app_ = std::make_shared<FakeApp>();
    service_.then("POST", kClaim, Reply{201, ""});
    service_.then("POST", kClaim, Reply{200, R"({"status":"pending"})"});
    service_.then("POST", kClaim, Reply{200, "<html>"});
    service_.then("POST", kClaim, Reply{500, R"({"error":"busy"})"});
    service_.then("POST", kClaim, Reply{200, R"({"status":"ready","token":"dev-tok_1"})"});

    ASSERT_TRUE(run(service_.url() + "/"));
    auto requests = service_.requests_to(kClaim);
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body, R"({"code":"0123456789abcdef0123456789abcdef","name":"Test box","os":"linux"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    for (const auto& r : requests) {
      EXPECT_FALSE(r.has_header("x-vantrel-client"));
      EXPECT_FALSE(r.has_header("authorization"));
    }
    EXPECT_EQ(requests[1].body, R"({"code":"0123456789abcdef0123456789abcdef"})");

    const Config after = config();
    EXPECT_EQ(after.device_token, "dev-tok_1");
    EXPECT_FALSE(after.tracking);
    EXPECT_TRUE(after.confirm_pending);
    EXPECT_EQ(after.server_url, "https://example.invalid");
    auto stored = parse_config(testing::read_file(home_.data_dir() / "config.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, after);
    EXPECT_FALSE(auth_failed_->load());
    EXPECT_EQ(state(), "done");
    EXPECT_EQ(app_->widget_shown.load(), 1);
    EXPECT_EQ(app_->login.calls(), autostart ? std::vector<std::string>{"enable"} : std::vector<std::string>{});
    EXPECT_NE(log_text().find("connect: signed in, waiting to start"), std::string::npos);

    config_->lock()->device_token.clear();
    auth_failed_->store(true);
  }
}

TEST_F(ConnectTest, TheFirstOutcomeArrivesWhilePolling) {
  service_.then("POST", kClaim, Reply{200, ""});
  service_.always("POST", kClaim, Reply{200, R"({"status":"pending"})"});
  options_.poll_interval = std::chrono::milliseconds(20);
  std::promise<Status> promise;
  std::future<Status> first = promise.get_future();
  ConnectInputs inputs{std::move(promise), app_, service_.url(), kCode, attempt_, state_, config_, auth_failed_, 1};
  std::thread worker([&] { run_connect_claim(std::move(inputs), options_); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(service_.wait_for_requests(3, kClaim));
  // A newer attempt: the worker ends before its next poll, leaving the state alone.
  attempt_->store(2);
  worker.join();
  const size_t polls = service_.requests_to(kClaim).size();
  EXPECT_EQ(state(), "waiting");
  EXPECT_EQ(config().device_token, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service_.requests_to(kClaim).size(), polls);
}

TEST_F(ConnectTest, AFailedClaimIsHandedBackAndNothingFollows) {
  struct Case {
    int status;
    const char* prefix;
  };
  const Case cases[] = {
      {404, "HTTP status client error (404 Not Found) for url ("},
      {503, "HTTP status server error (503 Service Unavailable) for url ("},
      {302, "HTTP status error (302 Found) for url ("},
      {304, "HTTP status error (304 Not Modified) for url ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.clear_requests();
    service_.then("POST", kClaim, Reply{c.status, ""});
    Status first = run(service_.url());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), std::string(c.prefix) + service_.url() + kClaim + ")");
    EXPECT_EQ(service_.requests_to(kClaim).size(), 1u);
    EXPECT_EQ(state(), "waiting");
    EXPECT_TRUE(auth_failed_->load());
  }

  Status refused = run("http://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("can't reach http://127.0.0.1:1: ", 0), 0u) << refused.error();
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConnectTest, APoll404Expires) {
  service_.then("POST", kClaim, Reply{200, ""});
  service_.then("POST", kClaim, Reply{200, R"({"status":"pending"})"});
  service_.then("POST", kClaim, Reply{404, ""});
  ASSERT_TRUE(run(service_.url()));
  EXPECT_EQ(service_.requests_to(kClaim).size(), 3u);
  EXPECT_EQ(state(), "expired");
  EXPECT_NE(log_text().find("connect: claim expired/consumed before this app could collect it"), std::string::npos);
}

TEST_F(ConnectTest, ExpiresAfter450UndecidedPolls) {
  service_.then("POST", kClaim, Reply{200, ""});
  service_.always("POST", kClaim, Reply{200, R"({"status":"waiting"})"});
  ASSERT_TRUE(run(service_.url()));
  EXPECT_EQ(service_.requests_to(kClaim).size(), 1u + 450u);
  EXPECT_EQ(state(), "expired");
  EXPECT_NE(log_text().find("connect: poll timed out after 15min"), std::string::npos);
  EXPECT_EQ(config().device_token, "");
}

TEST_F(ConnectTest, AReadyReplyWithoutAUsableTokenExpires) {
  const char* replies[] = {
      R"({"status":"ready"})",
      R"({"status":"ready","token":42})",
      R"({"status":"ready","token":""})",
      R"({"status":"ready","token":"abc\r\nx-evil: 1"})",
      R"({"status":"ready","token":"two words"})",
      R"({"status":"ready","token":"caf\u00e9"})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    service_.clear_requests();
    *state_->lock() = "waiting";
    service_.then("POST", kClaim, Reply{200, ""});
    service_.then("POST", kClaim, Reply{200, reply});
    ASSERT_TRUE(run(service_.url()));
    EXPECT_EQ(service_.requests_to(kClaim).size(), 2u);
    EXPECT_EQ(state(), "expired");
    EXPECT_EQ(config().device_token, "");
    EXPECT_TRUE(config().tracking);
    EXPECT_TRUE(auth_failed_->load());
    EXPECT_EQ(app_->widget_shown.load(), 0);
  }
  EXPECT_NE(log_text().find("connect: ready reply without a token"), std::string::npos);
}

TEST(DeviceName, FollowsTheChain) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> command;
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {"command trimmed", std::string("  Ana's Mac\n"), {{"COMPUTERNAME", "x"}}, "Ana's Mac"},
      {"blank command", std::string(" \n"), {{"COMPUTERNAME", " Box "}}, " Box "},
      {"command not UTF-8", std::string("\xff\n"), {{"HOSTNAME", "host"}}, "host"},
      {"no command, hostname", std::nullopt, {{"HOSTNAME", "host.local"}}, "host.local"},
      {"computername first", std::nullopt, {{"COMPUTERNAME", "PC"}, {"HOSTNAME", "host"}}, "PC"},
      {"blank computername", std::nullopt, {{"COMPUTERNAME", "  "}, {"HOSTNAME", "host"}}, "My computer"},
      {"computername not UTF-8", std::nullopt, {{"COMPUTERNAME", "\xc3"}, {"HOSTNAME", "host"}}, "host"},
      {"empty hostname", std::nullopt, {{"HOSTNAME", ""}}, "My computer"},
      {"nothing", std::nullopt, {}, "My computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceNameSources sources;
    sources.computer_name = [&] { return c.command; };
    sources.env = [&](const char* key) -> std::optional<std::string> {
      auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(device_name(sources), c.expected);
  }
}

TEST(DeviceName, SystemSourcesNameTheHostBeforeTheEnvironment) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(trim_unicode_ws(host), "");  // a machine without a host name can't show the order
  ScopedEnv computer_name("COMPUTERNAME", "ci-box");
  ScopedEnv host_name("HOSTNAME", "env-host");
  EXPECT_EQ(device_name(system_device_name_sources()), trim_unicode_ws(host));
}

}  // namespace
}  // namespace vantrel
