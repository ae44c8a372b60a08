// The desktop program's update: the check that fills the pending slot and
// shows the tray item, and the installation over a copy of a built program,
// against the stand-in service with downloads signed by Debian's minisign
// tool and the test-only keys of tests/data/minisign.
#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/encoding/base64.h"
#include "shell/fake/fake_shell.h"
#include "shell/update/desktop_updater.h"
#include "shell/update/pending_update.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::StandInService;
using testing::TempDir;
using testing::TempHome;

const std::string kKeys = std::string(VANTREL_TEST_DATA_DIR) + "/minisign/";
constexpr const char* kManifestPath = "/desktop/latest.json";

std::string updater_key(const std::string& pub = "test.pub") { return encode_base64(testing::read_file(kKeys + pub)); }

// The ".minisig" text of `path`, made by the minisign tool.
std::string sign_with_tool(const fs::path& path, const std::string& key) {
  const fs::path sig = path.string() + ".minisig";
  const std::string command = "minisign -S -q -s '" + kKeys + key + "' -m '" + path.string() + "' -x '" +
                              sig.string() + "' -t 'desktop build' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return testing::read_file(sig);
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  return "{\"version\":\"" + version + "\",\"platforms\":{\"" + update_platform_key() + "\":{\"url\":\"" + url +
         "\",\"signature\":\"" + encode_base64(signature) + "\"}}}";
}

// An application whose updater is the desktop one over `executable`; it
// records restart requests.
class UpdaterApp : public AppHandle {
 public:
  explicit UpdaterApp(DesktopUpdaterSettings settings) : settings_(std::move(settings)) {}
  void show_widget() override {}
  LoginItems& login_items() override { return login_items_; }
  void request_exit(int exit_code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exits_.push_back(exit_code);
  }
  void request_restart() override { request_exit(kRestartExitCode); }
  Status open_url(const std::string&) override { return {}; }
  Result<std::shared_ptr<Updater>> updater() override {
    return std::shared_ptr<Updater>(std::make_shared<DesktopUpdater>(settings_));
  }
  void emit_all(const std::string&, const std::string&) override {}
  std::vector<int> exits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }

 private:
  DesktopUpdaterSettings settings_;
  FakeLoginItems login_items_;
  std::mutex mutex_;
  std::vector<int> exits_;
};

class DesktopUpdate : public ::testing::Test {
 protected:
  DesktopUpdate() {
    pending_update().lock()->reset();
    set_show_update_item([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(items_mutex_);
      item_texts_.push_back(text);
    });
    installed_ = dir_.path() / "vantrel-agent";
    fs::copy_file(VANTREL_HEADLESS_BINARY, installed_);
    original_ = testing::read_file(installed_);
    new_build_ = original_ + "\nthe 0.3.5 build";
    testing::write_file(download_dir_.path() / "build", new_build_);
  }
  ~DesktopUpdate() override {
    set_show_update_item(nullptr);
    pending_update().lock()->reset();
  }

  DesktopUpdaterSettings settings(const std::string& key) const {
    return DesktopUpdaterSettings{service_.url() + kManifestPath, key, "0.3.4", update_platform_key(),
                                  installed_.string()};
  }
  // Serves `bytes` as the download and a manifest offering it as `version`.
  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    service_.always("GET", "/dl/desktop", Reply{200, bytes, "application/octet-stream"});
    service_.always("GET", kManifestPath, Reply{200, manifest_json(version, service_.url() + "/dl/desktop", signature)});
  }
  std::string signature(const std::string& key = "test.key") { return sign_with_tool(download_dir_.path() / "build", key); }
  std::string log() const {
    const fs::path file = home_.data_dir() / "agent.log";
    return fs::exists(file) ? testing::read_file(file) : "";
  }
  std::vector<std::string> item_texts() {
    std::lock_guard<std::mutex> lock(items_mutex_);
    return item_texts_;
  }

  TempHome home_;
  TempDir dir_;
  TempDir download_dir_;
  StandInService service_;
  fs::path installed_;
  std::string original_;
  std::string new_build_;
  std::mutex items_mutex_;
  std::vector<std::string> item_texts_;
};

TEST_F(DesktopUpdate, SignedNewerBuildInstallsAndAsksForTheRestart) {
  offer("0.3.5", new_build_, signature());
  UpdaterApp app(settings(updater_key()));

  auto checked = check_update(app);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, std::optional<std::string>("0.3.5"));
  EXPECT_EQ(item_texts(), std::vector<std::string>{"Restart to update to 0.3.5"});

  Status installed = install_pending_update(app);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(testing::read_file(installed_), new_build_);
  EXPECT_EQ(testing::read_file(dir_.path() / "vantrel-agent.prev"), original_);
  EXPECT_EQ(app.exits(), std::vector<int>{kRestartExitCode});
  EXPECT_NE(log().find("update: installing 0.3.5"), std::string::npos) << log();
  // The offer of the check was installed without asking again.
  EXPECT_EQ(service_.requests_to(kManifestPath).size(), 1u);
  EXPECT_FALSE(pending_update().lock()->has_value());
}

// The tray's update item chosen twice (or the item and the page's install
// button): the second installation finds the first running and says so;
// the program is the verified build and one restart is asked for.
TEST_F(DesktopUpdate, ASecondInstallationWhileOneRunsIsRefused) {
  offer("0.3.5", new_build_, signature());
  Reply slow{200, new_build_, "application/octet-stream"};
  slow.body_stall = std::chrono::milliseconds(1500);
  service_.always("GET", "/dl/desktop", slow);
  UpdaterApp app(settings(updater_key()));
  Status first;
  std::thread tray_item([&] { first = install_pending_update(app); });
  ASSERT_TRUE(service_.wait_for_requests(1, "/dl/desktop"));
  const Status second = install_pending_update(app);
  tray_item.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_FALSE(second.has_value());
  const std::string running = "another installation of " + fs::canonical(installed_).string() + " is running";
  EXPECT_EQ(second.error(), running);
  EXPECT_NE(log().find("update install: " + running), std::string::npos) << log();
  EXPECT_EQ(testing::read_file(installed_), new_build_);
  EXPECT_EQ(app.exits(), std::vector<int>{kRestartExitCode});
  EXPECT_EQ(service_.requests_to("/dl/desktop").size(), 1u);
}

TEST_F(DesktopUpdate, RefusedUpdatesLeaveTheProgramByteForByte) {
  // Signing takes the tool a while: each signature is made once.
  const std::string good = signature();
  std::string edited_comment = good;
  const std::string comment = "trusted comment: desktop build";
  ASSERT_NE(edited_comment.find(comment), std::string::npos);
  edited_comment.replace(edited_comment.find(comment), comment.size(), "trusted comment: desktop build 9.9.9");
  struct Case {
    const char* name;
    std::string version;
    std::string served;
    std::string signature;
    std::string key;
    std::string error;  // "" when the check offers nothing
  };
  const std::vector<Case> cases = {
      {"tampered file", "0.3.5", new_build_ + "!", good, updater_key(), "signature check failed: "},
      {"wrong key", "0.3.5", new_build_, signature("other.key"), updater_key(), "signature check failed: "},
      {"other updater key", "0.3.5", new_build_, good, updater_key("other.pub"), "signature check failed: "},
      {"edited trusted comment", "0.3.5", new_build_, edited_comment, updater_key(), "signature check failed: "},
      {"downgrade", "0.3.3", new_build_, good, updater_key(), ""},
      {"same version", "0.3.4", new_build_, good, updater_key(), ""},
      {"same version written differently", "v0.3.+4", new_build_, good, updater_key(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    offer(c.version, c.served, c.signature);
    UpdaterApp app(settings(c.key));
    Status installed = install_pending_update(app);
    if (c.error.empty()) {
      EXPECT_TRUE(installed.has_value()) << installed.error();
      EXPECT_TRUE(service_.requests_to("/dl/desktop").empty());
    } else {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error().rfind(c.error, 0), 0u) << installed.error();
      EXPECT_NE(log().find("update install: " + installed.error()), std::string::npos) << log();
    }
    EXPECT_EQ(testing::read_file(installed_), original_);
    EXPECT_FALSE(fs::exists(dir_.path() / ".vantrel-agent.update"));
    EXPECT_TRUE(app.exits().empty());
    EXPECT_FALSE(pending_update().lock()->has_value());
  }
}

TEST_F(DesktopUpdate, AnOfferThatIsNotNewerIsNeverInstalled) {
  offer("0.3.5", new_build_, "unused");
  DesktopUpdater updater(settings(updater_key()));
  for (const char* version : {"0.3.4", "0.3.3", "0.3", "latest"}) {
    Status installed = updater.download_and_install(UpdateOffer{version, service_.url() + "/dl/desktop", ""});
    ASSERT_FALSE(installed.has_value()) << version;
    EXPECT_EQ(installed.error(), std::string(version) + " is not newer than 0.3.4");
  }
  EXPECT_TRUE(service_.requests_to("/dl/desktop").empty());
  EXPECT_EQ(testing::read_file(installed_), original_);
}

TEST_F(DesktopUpdate, TheTrayItemFollowsTheNewestOffer) {
  UpdaterApp app(settings(updater_key()));
  const std::string good = signature();
  offer("0.3.5", new_build_, good);
  ASSERT_EQ(check_update(app).value(), std::optional<std::string>("0.3.5"));
  offer("0.3.6", new_build_, good);
  ASSERT_EQ(check_update(app).value(), std::optional<std::string>("0.3.6"));
  EXPECT_EQ(pending_update().lock()->value().version, "0.3.6");
  // Nothing offered: the slot empties, the item keeps its text.
  offer("0.3.4", new_build_, good);
  ASSERT_EQ(check_update(app).value(), std::nullopt);
  EXPECT_FALSE(pending_update().lock()->has_value());
  EXPECT_EQ(item_texts(), (std::vector<std::string>{"Restart to update to 0.3.5", "Restart to update to 0.3.6"}));

  // A failed check keeps what the slot holds and is logged.
  offer("0.3.6", new_build_, good);
  ASSERT_TRUE(check_update(app).has_value());
  service_.always("GET", kManifestPath, Reply{503, "down"});
  auto failed = check_update(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "HTTP status 503 Service Unavailable for url (" + service_.url() + kManifestPath + ")");
  EXPECT_NE(log().find("update check: " + failed.error()), std::string::npos) << log();
  EXPECT_EQ(pending_update().lock()->value().version, "0.3.6");
}

TEST_F(DesktopUpdate, AnOversizedManifestIsRefused) {
  // Valid JSON with padding past the cap: never read whole.
  const std::string body = "{\"version\":\"0.3.5\",\"pad\":\"" + std::string(kMaxManifestBytes, 'x') + "\",\"platforms\":{}}";
  service_.always("GET", kManifestPath, Reply{200, body});
  UpdaterApp app(settings(updater_key()));
  auto checked = check_update(app);
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().find("larger than " + std::to_string(kMaxManifestBytes) + " bytes"), std::string::npos)
      << checked.error();
  EXPECT_FALSE(pending_update().lock()->has_value());
}

TEST_F(DesktopUpdate, WithoutAnUpdaterKeyNothingIsFetched) {
  offer("0.3.5", new_build_, "unused");
  UpdaterApp app(settings(" \n"));
  auto checked = check_update(app);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), kNoDesktopUpdaterKey);
  Status installed = install_pending_update(app);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), kNoDesktopUpdaterKey);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(log().find("update install:"), std::string::npos) << log();
  EXPECT_EQ(testing::read_file(installed_), original_);
}

}  // namespace
}  // namespace vantrel
