// The browser extension's operations on the real shared settings: pause and
// resume through the one tracking switch, the three settings with the login
// item, and the device link against the stand-in service.
#include "shell/listener/app_hook_host.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "shell/fake/fake_shell.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::StandInService;
using testing::TempHome;

constexpr int64_t kNow = 1'700'000'000;

struct HostFixture {
  TempHome home;
  StandInService service;
  ManualClock clock{kNow * kNsPerSec};
  FakeShell shell;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedActivity> activity = std::make_shared<SharedActivity>();
  std::shared_ptr<AppHandleSlot> app_handle = std::make_shared<AppHandleSlot>();
  std::unique_ptr<AppHookHost> host;

  explicit HostFixture(bool paired = true) {
    Config c = default_config();
    c.server_url = service.url();
    c.device_token = paired ? "dev-token-1" : "";
    c.tracking = paired;
    config = std::make_shared<SharedConfig>(c);
    host = std::make_unique<AppHookHost>(config, activity, app_handle, clock);
  }
  Config saved_config() { return *parse_config(read_file(data_file("config.json"))); }
};

TEST(AppHookHost, PauseStoresItsReasonAndEndAndReplacesAnEarlierPause) {
  struct Case {
    std::optional<uint32_t> minutes;
    std::string reason;
    std::optional<int64_t> until;
  };
  for (const Case& c : {Case{60, "1hour", kNow + 3600}, Case{45, "45min", kNow + 2700}, Case{{}, "manual", {}}}) {
    HostFixture f;
    f.activity->lock()->streak_start = kNow - 100;
    f.config->lock()->pause = Pause{"manual", std::nullopt, kNow - 500};
    const ojson reply = f.host->pause(c.minutes);
    EXPECT_EQ(reply.dump(), ojson({{"state", "paused"}, {"until", c.until ? ojson(*c.until) : ojson()}}).dump());
    const Config saved = f.saved_config();
    EXPECT_FALSE(saved.tracking);
    EXPECT_EQ(saved.pause, (Pause{c.reason, c.until, kNow}));
    EXPECT_FALSE(f.activity->lock()->streak_start) << "the streak ends with tracking";
  }
}

TEST(AppHookHost, ResumeTurnsTrackingOnOnlyOnAPairedDevice) {
  {
    HostFixture f(/*paired=*/false);
    f.config->lock()->pause = Pause{"stopped", std::nullopt, kNow - 10};
    f.config->lock()->confirm_pending = true;
    EXPECT_EQ(f.host->resume().dump(), R"({"state":"off","until":null})");
    const Config saved = f.saved_config();
    EXPECT_FALSE(saved.tracking);
    EXPECT_FALSE(saved.pause);
    EXPECT_FALSE(saved.confirm_pending);
  }
  {
    HostFixture f;
    f.host->pause(30);
    f.activity->lock()->streak_start = kNow - 60;
    f.activity->lock()->last_active = kNow - 1;
    EXPECT_EQ(f.host->resume().dump(), R"({"state":"active","until":null})");
    EXPECT_TRUE(f.saved_config().tracking);
    EXPECT_EQ(f.host->state().dump(), R"({"state":"active","until":null})");
  }
}

TEST(AppHookHost, SettingsChangeOnlyWhatIsGivenAndAutostartAlwaysSwitchesTheLoginItem) {
  HostFixture f;
  EXPECT_EQ(f.host->apply_settings(std::nullopt, std::nullopt, false).dump(),
            R"({"autostart":true,"ocr":false,"screenshots":true})");
  EXPECT_FALSE(f.saved_config().ocr);

  // No application handle yet: the value is stored, nothing switched.
  f.host->apply_settings(false, std::nullopt, std::nullopt);
  EXPECT_FALSE(f.config->lock()->autostart);
  EXPECT_TRUE(f.shell.login_items().calls().empty());

  *f.app_handle->lock() = f.shell.handle();
  f.host->apply_settings(std::nullopt, false, std::nullopt);
  EXPECT_TRUE(f.shell.login_items().calls().empty()) << "autostart not given";
  f.host->apply_settings(false, std::nullopt, std::nullopt);
  f.host->apply_settings(true, std::nullopt, std::nullopt);
  f.host->apply_settings(true, std::nullopt, std::nullopt);
  EXPECT_EQ(f.shell.login_items().calls(), (std::vector<std::string>{"disable", "enable", "enable"}));
  EXPECT_EQ(f.host->settings().dump(), R"({"autostart":true,"ocr":false,"screenshots":false})");
}

TEST(AppHookHost, LinkForwardsTheTokenOnlyToTheConfiguredServer) {
  HostFixture f;
  f.service.always("POST", "/api/devices/link", {200, "{}"});
  const std::string token = "vant_extension-token";
  struct Case {
    std::string token;
    std::string server;
    bool sent;
  };
  const std::string url = f.service.url();
  std::string upper = url;
  upper.replace(0, 4, "HTTP");
  for (const Case& c : {
           Case{token, url, true},
           Case{token, url + "/", true},
           Case{token, "  " + url + "/ ", true},
           Case{token, upper, false},                            // letter case counts
           Case{token, "http://127.0.0.1:1", false},             // another service
           Case{token, "", false},                               // no server
           Case{"vant_", url, false},                            // 5 bytes
           Case{"vant_x", url, true},                            // 6 bytes
           Case{"vant_" + std::string(195, 'x'), url, true},     // 200 bytes
           Case{"vant_" + std::string(196, 'x'), url, false},    // 201 bytes
           Case{"xant_extension-token", url, false},             // wrong prefix
       }) {
    f.service.clear_requests();
    EXPECT_EQ(f.host->link(c.token, c.server), c.sent) << c.token.size() << " " << c.server;
    const auto sent = f.service.requests_to("/api/devices/link");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.server;
    if (!c.sent) continue;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer dev-token-1");
    EXPECT_TRUE(sent[0].has_header("x-vantrel-client"));
    EXPECT_EQ(sent[0].body, ojson({{"token", c.token}}).dump());
  }

  f.service.always("POST", "/api/devices/link", {401, "{}"});
  EXPECT_FALSE(f.host->link(token, url)) << "the service refused";
  f.config->lock()->device_token.clear();
  f.service.clear_requests();
  EXPECT_FALSE(f.host->link(token, url)) << "unpaired";
  EXPECT_TRUE(f.service.requests().empty());
}

}  // namespace
}  // namespace vantrel
