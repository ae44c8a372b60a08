#include "core/settings.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "core/data_dir.h"
#include "support/temp_home.h"

namespace vantrel {
using testing::read_file;
using testing::TempHome;

namespace {
const char* kRequired = R"("server_url": "https://a.example", "device_token": "t", "tracking": true,
  "screenshots": false, "ocr": true)";
std::string with(const std::string& extra) { return std::string("{") + kRequired + extra + "}"; }
}  // namespace

TEST(Settings, OnlyRequiredKeysTakeTheAbsentDefaults) {
  auto c = parse_config(with(""));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_url, "https://a.example");
  EXPECT_EQ(c->device_token, "t");
  EXPECT_TRUE(c->tracking);
  EXPECT_FALSE(c->screenshots);
  EXPECT_FALSE(c->privacy_v2);
  EXPECT_EQ(c->listener_key, "");
  EXPECT_TRUE(c->autostart);
  EXPECT_FALSE(c->widget_pos);
  EXPECT_FALSE(c->pause);
  EXPECT_FALSE(c->confirm_pending);
  EXPECT_FALSE(c->extension_prompted);
  EXPECT_TRUE(c->auto_update);
}

TEST(Settings, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"server_url": "x", "device_token": "", "tracking": true, "screenshots": true})", false},  // no ocr
      {with(R"(, "pause": {"reason": "manual", "at": 5})"), true},
      {with(R"(, "pause": {"reason": "manual", "until": null, "at": 5})"), true},
      {with(R"(, "pause": {"reason": "manual", "until": 9})"), false},
      {with(R"(, "pause": ["1hour", 10, 5])"), true},
      {with(R"(, "pause": {"reason": "manual", "at": 5, "at": 6})"), false},
      {with(R"(, "widget_pos": [1, 2, 3])"), false},
      {with(R"(, "widget_pos": [1, 3000000000])"), false},
      {with(R"(, "widget_pos": [-1, 2])"), true},
      {with(R"(, "widget_pos": null)"), true},
      {with(R"(, "privacy_v2": null)"), false},
      {with(R"(, "whatever": {"deep": [null]})"), true},
      {with(R"(, "tracking": false)"), false},  // duplicate key
      {R"({"server_url": "x", "device_token": "", "tracking": null, "screenshots": true, "ocr": true})", false},
      {R"(["https://a", "tok", true, true, false])", true},
      {R"(["https://a", "tok", true, true])", false},
      {with("") + " trailing", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parse_config(c.text)), c.ok) << c.text;

  auto p = parse_config(with(R"(, "pause": ["1hour", 10, 5])"));
  EXPECT_EQ(*p->pause, (Pause{"1hour", 10, 5}));
  auto q = parse_config(with(R"(, "pause": {"reason": "manual", "at": 5})"));
  EXPECT_EQ(*q->pause, (Pause{"manual", std::nullopt, 5}));
}

TEST(Settings, PrettyFileFormHasNoFinalLineFeed) {
  Config c = default_config();
  c.widget_pos = WidgetPos{10, -20};
  c.pause = Pause{"15min", 900, 0};
  const std::string text = config_to_pretty_json(c);
  const std::string want = std::string("{\n  \"server_url\": \"") + build::kServiceUrl +
                           "\",\n"
                           "  \"device_token\": \"\",\n"
                           "  \"tracking\": false,\n"
                           "  \"screenshots\": true,\n"
                           "  \"ocr\": true,\n"
                           "  \"privacy_v2\": true,\n"
                           "  \"listener_key\": \"\",\n"
                           "  \"autostart\": true,\n"
                           "  \"widget_pos\": [\n    10,\n    -20\n  ],\n"
                           "  \"pause\": {\n    \"reason\": \"15min\",\n    \"until\": 900,\n    \"at\": 0\n  },\n"
                           "  \"confirm_pending\": false,\n"
                           "  \"extension_prompted\": false,\n"
                           "  \"auto_update\": true\n"
                           "}";
  EXPECT_EQ(text, want);
  EXPECT_EQ(parse_config(text).value(), c);

  const std::string plain = config_to_pretty_json(default_config());
  EXPECT_NE(plain.find("\"widget_pos\": null"), std::string::npos);
  EXPECT_NE(plain.find("\"pause\": null"), std::string::npos);
}

TEST(Settings, CompactFormAndExtensionSnapshot) {
  Config c = default_config();
  c.pause = Pause{"manual", std::nullopt, 7};
  const std::string compact = config_to_compact_json(c);
  EXPECT_NE(compact.find(R"("pause":{"reason":"manual","until":null,"at":7})"), std::string::npos);
  EXPECT_EQ(compact.find(' '), compact.find(' '));  // no stray white space besides values
  c.screenshots = false;
  EXPECT_EQ(settings_snapshot(c).dump(), R"({"autostart":true,"ocr":true,"screenshots":false})");
}

TEST(Settings, OlderSnapshotNeverOverwritesNewer) {
  TempHome home;
  Config a = default_config();
  a.device_token = "five";
  Config b = a;
  b.device_token = "six";
  const auto five = serialize_config(a);
  const auto six = serialize_config(b);
  ASSERT_LT(five.generation, six.generation);
  save_config(six);
  save_config(five);
  const auto read = read_config_file();
  ASSERT_EQ(read.kind, ConfigFileRead::Kind::ok);
  EXPECT_EQ(read.config.device_token, "six");
}

TEST(Settings, ReadTellsMissingUnreadableAndUnparsable) {
  TempHome home;
  EXPECT_EQ(read_config_file().kind, ConfigFileRead::Kind::missing);
  home.write("Library/Application Support/vantrel/config.json", "{\"server_url\": \"\xFF\"}");
  EXPECT_EQ(read_config_file().kind, ConfigFileRead::Kind::unreadable);
  home.write("Library/Application Support/vantrel/config.json", "{nope");
  EXPECT_EQ(read_config_file().kind, ConfigFileRead::Kind::unparsable);
  std::filesystem::remove(home.data_dir() / "config.json");
  std::filesystem::create_directory(home.data_dir() / "config.json");
  EXPECT_EQ(read_config_file().kind, ConfigFileRead::Kind::unreadable);
}

namespace {
struct RecordingLoginItems : LoginItems {
  std::vector<std::string> calls;
  bool fail_all = false;
  Status enable() override {
    calls.push_back("enable");
    if (fail_all) return fail("denied");
    return {};
  }
  Status disable() override {
    calls.push_back("disable");
    if (fail_all) return fail("denied");
    return {};
  }
};
}  // namespace

TEST(Settings, ApplyAutostartLogsFailures) {
  TempHome home;
  RecordingLoginItems items;
  apply_autostart(items, true);
  items.fail_all = true;
  apply_autostart(items, false);
  EXPECT_EQ(items.calls, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_NE(read_file(home.data_dir() / "agent.log").find("autostart disable: denied"), std::string::npos);
}

}  // namespace vantrel
