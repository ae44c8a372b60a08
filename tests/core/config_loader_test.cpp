// Loading and repairing config.json on a temporary HOME.
#include "core/config_loader.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "core/clock.h"
#include "core/time_format.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

const char* kFull = R"({
  "server_url": "https://app.vantrel.example",
  "device_token": "dev-123",
  "tracking": true,
  "screenshots": false,
  "ocr": true,
  "privacy_v2": true,
  "listener_key": "vrq_000000000000000000000000000000000000000000000001",
  "autostart": true,
  "widget_pos": null,
  "pause": null,
  "confirm_pending": false,
  "extension_prompted": false,
  "auto_update": true
})";

std::string with_field(std::string text, const std::string& key, const std::string& json_value) {
  const std::regex field("\"" + key + "\": [^,\\n]*");
  return std::regex_replace(text, field, "\"" + key + "\": " + json_value);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<fs::path> bad_files(const TempHome& home) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    if (e.path().filename().string().rfind("config.bad-", 0) == 0) out.push_back(e.path());
  return out;
}

struct Loaded {
  Config config;
  std::string stderr_text;
};

Loaded load() {
  ::testing::internal::CaptureStderr();
  Config c = load_config();
  return {c, ::testing::internal::GetCapturedStderr()};
}

TEST(ConfigLoader, FirstStartWritesDefaultsWithNewKeyOnceOnly) {
  TempHome home;
  Loaded first = load();
  const fs::path file = home.data_dir() / "config.json";
  EXPECT_EQ(first.config.server_url, build::kServiceUrl);
  EXPECT_EQ(first.config.device_token, "");
  EXPECT_FALSE(first.config.tracking);
  EXPECT_TRUE(first.config.privacy_v2);
  EXPECT_TRUE(std::regex_match(first.config.listener_key, std::regex("vrq_[0-9a-f]{48}")));
  EXPECT_EQ(first.stderr_text, "");
  EXPECT_EQ(read_file(file), config_to_pretty_json(first.config));

  const ino_t written = inode_of(file);
  Loaded second = load();
  EXPECT_EQ(second.config, first.config);
  EXPECT_EQ(inode_of(file), written);  // nothing to repair: not written again
  EXPECT_TRUE(bad_files(home).empty());
}

TEST(ConfigLoader, UnusableFilesAreMovedAsideAndLogged) {
  struct Case {
    const char* what;
    std::string content;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"not json", "{\"server_url\": "},
                        Case{"missing required key", "{\"server_url\": \"https://a.example\"}"},
                        Case{"invalid UTF-8", with_field(kFull, "device_token", "\"dev-\xff\xfe\"")},
                        Case{"byte-order mark", "\xEF\xBB\xBF" + std::string(kFull)},
                        Case{"NUL after the value", std::string(kFull) + std::string("\0garbage", 8)}}) {
    TempHome home;
    home.write("Library/Application Support/vantrel/config.json", c.content);
    Loaded got = load();
    auto kept = bad_files(home);
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(config\.bad-\d{8}T\d{6}\.json)")));
    EXPECT_EQ(read_file(kept[0]), c.content) << c.what;  // the old bytes survive
    const std::string log = read_file(home.data_dir() / "agent.log");
    EXPECT_NE(log.find("config.json unreadable ("), std::string::npos) << c.what << log;
    EXPECT_NE(log.find(") — kept as " + kept[0].string()), std::string::npos) << c.what << log;
    // Defaults with a new key, saved.
    EXPECT_EQ(got.config.device_token, "");
    EXPECT_TRUE(std::regex_match(got.config.listener_key, std::regex("vrq_[0-9a-f]{48}")));
    EXPECT_EQ(read_file(home.data_dir() / "config.json"), config_to_pretty_json(got.config));
  }
}

TEST(ConfigLoader, AFailedMoveAsideIsLoggedAsSuch) {
  TempHome home;
  home.write("Library/Application Support/vantrel/config.json", "{");
  // Folders that are not empty stand where the kept file would go, for the
  // seconds the load may take.
  const int64_t now = system_clock().wall_secs();
  for (int64_t t = now; t < now + 5; ++t)
    home.write("Library/Application Support/vantrel/config.bad-" + format_utc(t, "%Y%m%dT%H%M%S") + ".json/x", "");
  load();
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_EQ(log.find("kept as"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(config\.json unreadable \([^\n]*\) — not kept: moving it to )"
                                                R"([^\n]*config\.bad-\d{8}T\d{6}\.json failed \([^\n]+\))")))
      << log;
}

TEST(ConfigLoader, FileThatCannotBeReadIsMovedAsideNotOverwritten) {
  TempHome home;
  // A folder in place of the file: it exists but reading it fails.
  home.write("Library/Application Support/vantrel/config.json/inside", "token");
  Loaded got = load();
  auto kept = bad_files(home);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0] / "inside"), "token");
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "config.json"));
  EXPECT_NE(read_file(home.data_dir() / "agent.log").find("config.json unreadable ("), std::string::npos);
  EXPECT_EQ(got.config.server_url, build::kServiceUrl);
}

TEST(ConfigLoader, FifoInPlaceOfTheFileIsNotWaitedOn) {
  TempHome home;
  const auto fifo = home.data_dir() / "config.json";
  testing::make_fifo(fifo);
  Loaded got;
  EXPECT_TRUE(testing::returns_despite_fifos({fifo}, [&] { got = load(); }));
  EXPECT_EQ(got.config.server_url, build::kServiceUrl);
  EXPECT_EQ(bad_files(home).size(), 1u);
  EXPECT_NE(read_file(home.data_dir() / "agent.log").find("config.json unreadable ("), std::string::npos);
}

TEST(ConfigLoader, MissingPrivacyFlagIsSetAndSavedKeepingTheRest) {
  TempHome home;
  std::string text = kFull;
  text = std::regex_replace(text, std::regex("  \"privacy_v2\": true,\n"), "");
  home.write("Library/Application Support/vantrel/config.json", text);
  Loaded got = load();
  EXPECT_TRUE(got.config.privacy_v2);
  EXPECT_EQ(got.config.device_token, "dev-123");
  EXPECT_EQ(got.config.listener_key, "vrq_000000000000000000000000000000000000000000000001");
  EXPECT_FALSE(got.config.screenshots);
  auto saved = parse_config(read_file(home.data_dir() / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, got.config);
}

TEST(ConfigLoader, ServerUrlRepairs) {
  struct Case {
    std::string stored;
    std::string server_url;  // after loading
    std::string token;       // after loading
    std::string stderr_text;
  };
  const std::string built_in = build::kServiceUrl;
  const std::string signed_out_tail = " isn't https — signed out; pair again\n";
  for (const Case& c : std::vector<Case>{
           {"http://192.168.1.5:8080", built_in, "", "[config] stored server URL http://192.168.1.5:8080" + signed_out_tail},
           // Printed without the user name and password it carries.
           {"https://admin:hunter2@app.vantrel.example", built_in, "",
            "[config] stored server URL https://app.vantrel.example" + signed_out_tail},
           {"\thttp://admin:hunter2@10.0.0.5", built_in, "",
            "[config] stored server URL \\thttp://10.0.0.5" + signed_out_tail},
           {"\u2003http://admin:hunter2@10.0.0.5\n", built_in, "",
            "[config] stored server URL \u2003http://10.0.0.5\\n" + signed_out_tail},
           {"0http://admin:hunter2@app.vantrel.example", built_in, "",
            "[config] stored server URL 0http://app.vantrel.example" + signed_out_tail},
           // A host the web's URL rules refuse is no server.
           {"https:/\u202f/", built_in, "", "[config] stored server URL https:/\u202f/" + signed_out_tail},
           {"ftp://app.vantrel.example\n[agent] forged", built_in, "",
            "[config] stored server URL ftp://app.vantrel.example\\n[agent] forged" + signed_out_tail},
           // Loopback servers become the built-in service, silently, keeping the token.
           {"http://localhost:3000", built_in, "dev-123", ""},
           {"http://[::1]:3000/", built_in, "dev-123", ""},
           // Accepted URLs stay as stored, a trailing "/" included; white space is trimmed.
           {"https://app.vantrel.example/", "https://app.vantrel.example/", "dev-123", ""},
           {"  https://app.vantrel.example/ \t", "https://app.vantrel.example/", "dev-123", ""},
       }) {
    TempHome home;
    const std::string json_url = nlohmann::json(c.stored).dump();
    home.write("Library/Application Support/vantrel/config.json", with_field(kFull, "server_url", json_url));
    Loaded got = load();
    EXPECT_EQ(got.config.server_url, c.server_url) << c.stored;
    EXPECT_EQ(got.config.device_token, c.token) << c.stored;
    EXPECT_EQ(got.stderr_text, c.stderr_text) << c.stored;
    auto saved = parse_config(read_file(home.data_dir() / "config.json"));
    ASSERT_TRUE(saved) << c.stored;
    EXPECT_EQ(*saved, got.config) << c.stored;
    EXPECT_EQ(read_file(home.data_dir() / "agent.log").find("server URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
