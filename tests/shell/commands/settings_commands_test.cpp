// The settings commands through the fake shell: what reaches config.json,
// what the reply and the status show, and how signing out ends a sign-in
// by browser that is still under way.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/api_client.h"
#include "core/connect.h"
#include "core/server_url.h"
#include "shell/commands/command_fixture.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::CommandTest;
using testing::Reply;
using testing::StandInService;

using SettingsCommands = CommandTest;

nlohmann::ordered_json json_of(const std::string& text) { return nlohmann::ordered_json::parse(text); }

TEST_F(SettingsCommands, PairStoresTheCleanedUrlAndTheTokenAsGivenThenUnpairForgetsOnlyTheToken) {
  state.auth_failed->store(true);
  const auto paired = json_of(ok("pair", R"({"serverUrl":"  http://localhost:8080/ ","deviceToken":" tok 1 "})"));
  EXPECT_EQ(paired["server_url"], "http://localhost:8080");
  EXPECT_EQ(paired["device_token"], " tok 1 ") << "the token is stored exactly as passed";
  EXPECT_EQ(paired.dump(), config_to_compact_json(config())) << "the reply is the settings as saved";
  EXPECT_EQ(config_file(), config_to_pretty_json(config()));
  EXPECT_FALSE(state.auth_failed->load());
  EXPECT_EQ(shell.windows_shown()["mini"], 1);
  EXPECT_EQ(shell.login_items().calls(), std::vector<std::string>{"enable"}) << "autostart is on by default";
  EXPECT_EQ(json_of(ok("get_status"))["paired"], true);

  ok("set_tracking", R"({"on":true})");
  state.auth_failed->store(true);
  *state.connect_state->lock() = "done";
  const auto unpaired = json_of(ok("unpair"));
  EXPECT_EQ(unpaired["device_token"], "");
  EXPECT_EQ(unpaired["tracking"], false);
  EXPECT_EQ(unpaired["server_url"], "http://localhost:8080");
  EXPECT_EQ(unpaired["listener_key"], config().listener_key);
  EXPECT_EQ(config_file(), config_to_pretty_json(config()));
  EXPECT_FALSE(state.auth_failed->load());
  EXPECT_EQ(*state.connect_state->lock(), "idle");
  EXPECT_EQ(json_of(ok("get_status"))["paired"], false);
}

TEST_F(SettingsCommands, PairRefusesABadUrlAndAnEmptyTokenShowsNothing) {
  EXPECT_EQ(rejected("pair", R"({"serverUrl":"http://example.com","deviceToken":"t"})"), kUrlMustUseHttps);
  EXPECT_EQ(rejected("pair", R"({"serverUrl":"https://u:p@example.com","deviceToken":"t"})"), kUrlHasCredentials);
  EXPECT_EQ(config_file(), "") << "nothing was saved";
  EXPECT_EQ(config(), *testing::fresh_app_state().config->lock());

  state.auth_failed->store(true);
  const auto paired = json_of(ok("pair", R"({"serverUrl":"https://example.com","deviceToken":""})"));
  EXPECT_EQ(paired["device_token"], "");
  EXPECT_FALSE(state.auth_failed->load());
  EXPECT_TRUE(shell.windows_shown().empty());
  EXPECT_TRUE(shell.login_items().calls().empty());
  EXPECT_EQ(json_of(ok("get_status"))["paired"], false);
}

TEST_F(SettingsCommands, TrackingCommandsMoveBetweenOnPausedStoppedAndOff) {
  ok("pause_tracking", R"({"minutes":5})");
  // Unpaired, "on" clears the pause but can't track.
  auto reply = json_of(ok("set_tracking", R"({"on":true})"));
  EXPECT_EQ(reply["tracking"], false);
  EXPECT_EQ(reply["pause"], nullptr);

  state.config->lock()->device_token = "tok";
  state.config->lock()->confirm_pending = true;
  struct Step {
    const char* command;
    const char* args;
    bool tracking;
    const char* pause;  // compact JSON of the stored pause
    const char* session_state;
  };
  const std::string now = std::to_string(kNow);
  const std::string pause_at = ",\"at\":" + now + "}";
  const Step steps[] = {
      {"start_session", "{}", true, "null", "active"},
      {"pause_tracking", R"({"minutes":60})", false, "1hour", "paused"},
      {"pause_tracking", R"({"minutes":15})", false, "15min", "paused"},
      {"pause_tracking", R"({"minutes":0})", false, "0min", "paused"},
      {"pause_tracking", R"({"minutes":4294967295})", false, "4294967295min", "paused"},
      {"pause_tracking", R"({"minutes":null})", false, "manual", "paused"},
      {"set_tracking", R"({"on":true})", true, "null", "active"},
      {"set_tracking", R"({"on":false})", false, "manual", "paused"},
      {"pause_tracking", "{}", false, "manual", "paused"},
      {"stop_session", "{}", false, "stopped", "stopped"},
  };
  const std::map<std::string, std::string> untils = {
      {"1hour", std::to_string(kNow + 3600)}, {"15min", std::to_string(kNow + 900)}, {"0min", now},
      {"4294967295min", std::to_string(kNow + 4294967295LL * 60)}};
  for (const Step& s : steps) {
    state.activity->lock()->streak_start = kNow - 10;
    reply = json_of(ok(s.command, s.args));
    const std::string where = std::string(s.command) + " " + s.args;
    EXPECT_EQ(reply["tracking"], s.tracking) << where;
    std::string pause = "null";
    if (std::string(s.pause) != "null") {
      const auto until = untils.find(s.pause);
      pause = std::string("{\"reason\":\"") + s.pause + "\",\"until\":" +
              (until == untils.end() ? "null" : until->second) + pause_at;
    }
    EXPECT_EQ(reply["pause"].dump(), pause) << where;
    EXPECT_EQ(config_file(), config_to_pretty_json(config())) << where;
    EXPECT_EQ(json_of(ok("get_status"))["session"]["state"], s.session_state) << where;
    EXPECT_EQ(state.activity->lock()->streak_start.has_value(), s.tracking) << where << ": the streak ends with tracking";
  }
  EXPECT_EQ(config().confirm_pending, false) << "start_session ended the ready state";
}

TEST_F(SettingsCommands, StartSessionLeavesOnlyTheReadyViewOfASignIn) {
  for (const char* before : {"waiting", "expired", "idle"}) {
    *state.connect_state->lock() = before;
    ok("start_session");
    EXPECT_EQ(*state.connect_state->lock(), before);
  }
  *state.connect_state->lock() = "done";
  ok("start_session");
  EXPECT_EQ(*state.connect_state->lock(), "idle");
}

TEST_F(SettingsCommands, PrivacyAutostartAndTheExtensionPromptAreSaved) {
  auto reply = json_of(ok("set_privacy", R"({"screenshots":false,"ocr":true})"));
  EXPECT_EQ(reply["screenshots"], false);
  EXPECT_EQ(reply["ocr"], true);
  EXPECT_EQ(reply["privacy_v2"], true);
  shell.login_items().fail_with("no launch agent");
  reply = json_of(ok("set_autostart", R"({"on":false})"));
  EXPECT_EQ(reply["autostart"], false) << "a failing login item is only logged";
  reply = json_of(ok("dismiss_extension_prompt"));
  EXPECT_EQ(reply["extension_prompted"], true);
  EXPECT_EQ(config_file(), config_to_pretty_json(config()));
  EXPECT_EQ(ok("get_config"), config_to_compact_json(config()));
  EXPECT_EQ(shell.login_items().calls(), std::vector<std::string>{"disable"}) << "applied whether paired or not";
}

TEST_F(SettingsCommands, ATokenWithControlCharactersIsStoredButNeverSent) {
  StandInService service;
  service.always("GET", "/api/desktop/session", Reply{200, "{}"});
  const std::string token = "tok\r\nx-evil: 1";
  ok("pair", nlohmann::json{{"serverUrl", service.url()}, {"deviceToken", token}}.dump());
  const Config saved = config();
  EXPECT_EQ(saved.device_token, token);
  auto sent = authorized_send(saved.device_token, HttpRequest::get(service_url(saved.server_url, "/api/desktop/session")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kSignedOut);
  EXPECT_TRUE(service.requests().empty()) << "the token never went into a header";
}

// A sign-in by browser whose last poll is on its way when the user signs
// out: the worker stops, and the token the service hands out is not stored.
TEST_F(SettingsCommands, SigningOutStopsASignInByBrowser) {
  for (const char* command : {"unpair", "pair"}) {
    StandInService service;
    std::promise<void> poll_arrived;
    std::shared_future<void> arrived = poll_arrived.get_future().share();
    std::atomic<int> polls{0};
    service.handle("POST", "/api/devices/claim", [&](const testing::RecordedRequest& request) {
      if (request.body.find("\"name\"") != std::string::npos) return Reply{200, "{}"};
      if (polls.fetch_add(1) == 0) poll_arrived.set_value();
      Reply ready{200, R"({"status":"ready","token":"from-browser"})"};
      ready.delay = std::chrono::milliseconds(400);
      return ready;
    });
    *state.connect_state->lock() = "waiting";
    ConnectInputs in;
    std::future<Status> first = in.reply.get_future();
    in.base_url = service.url();
    in.code = "0123456789abcdef0123456789abcdef";
    in.connect_attempt = state.connect_attempt;
    in.connect_state = state.connect_state;
    in.config = state.config;
    in.auth_failed = state.auth_failed;
    in.attempt = state.connect_attempt->fetch_add(1) + 1;
    ConnectOptions options;
    options.poll_interval = std::chrono::milliseconds(10);
    options.max_polls = 3;
    std::thread worker([&] { run_connect_claim(std::move(in), options); });
    ASSERT_TRUE(first.get());
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    if (std::string(command) == "pair")
      ok("pair", nlohmann::json{{"serverUrl", "https://example.com"}, {"deviceToken", "typed"}}.dump());
    else
      ok("unpair");
    worker.join();
    EXPECT_EQ(polls.load(), 1) << command << ": the answer to the last poll ended the worker";
    const Config after = config();
    EXPECT_EQ(after.device_token, std::string(command) == "pair" ? "typed" : "") << command;
    EXPECT_FALSE(after.confirm_pending) << command;
    EXPECT_EQ(*state.connect_state->lock(), "idle") << command;
  }
}

}  // namespace
}  // namespace vantrel
