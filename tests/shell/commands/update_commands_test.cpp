// check_update and install_update as a page calls them, on the fake shell's
// updater: what the page receives, what is logged, what the slot keeps and
// when the restart is asked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/commands/command_fixture.h"
#include "shell/update/pending_update.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

using testing::CommandTest;

class UpdateCommands : public CommandTest {
 protected:
  UpdateCommands() { pending_update().lock()->reset(); }
  ~UpdateCommands() override { pending_update().lock()->reset(); }
  std::string log() const {
    const auto file = home.data_dir() / "agent.log";
    return std::filesystem::exists(file) ? testing::read_file(file) : "";
  }
  static UpdateOffer offer(const std::string& version) {
    return UpdateOffer{version, "https://dl.example/" + version, "sig"};
  }
};

TEST_F(UpdateCommands, CheckResolvesWithTheVersionOrNullAndRejectsWithTheCheckError) {
  shell.updater().offer(offer("0.3.5"));
  EXPECT_EQ(ok("check_update"), "\"0.3.5\"");
  shell.updater().fail_check("offline for now");
  EXPECT_EQ(rejected("check_update"), "offline for now");
  EXPECT_NE(log().find("update check: offline for now"), std::string::npos) << log();
  // The failed check kept the offer.
  EXPECT_EQ(pending_update().lock()->value().version, "0.3.5");
  shell.updater().fail_check(std::nullopt);
  shell.updater().offer(std::nullopt);
  EXPECT_EQ(ok("check_update"), "null");
  EXPECT_FALSE(pending_update().lock()->has_value());
}

TEST_F(UpdateCommands, InstallTakesTheCheckedOfferAndAsksForTheRestart) {
  shell.updater().offer(offer("0.3.5"));
  EXPECT_EQ(ok("check_update"), "\"0.3.5\"");
  // A newer offer appears after the check: the checked one is installed.
  shell.updater().offer(offer("0.3.6"));
  EXPECT_EQ(ok("install_update"), "null");
  EXPECT_EQ(shell.updater().installed(), std::vector<std::string>{"0.3.5"});
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{kRestartExitCode});
  EXPECT_NE(log().find("update: installing 0.3.5"), std::string::npos) << log();
}

TEST_F(UpdateCommands, InstallRejectionsAndWhatTheyLog) {
  // Nothing offered: success, nothing installed, nothing logged.
  EXPECT_EQ(ok("install_update"), "null");
  EXPECT_EQ(log(), "");
  // A check that fails on the way: its text, unlogged.
  shell.updater().fail_check("no network");
  EXPECT_EQ(rejected("install_update"), "no network");
  EXPECT_EQ(log(), "");
  shell.updater().fail_check(std::nullopt);

  // A failed install is logged, empties the slot and asks for no restart.
  shell.updater().offer(offer("0.3.5"));
  EXPECT_EQ(ok("check_update"), "\"0.3.5\"");
  shell.updater().fail_install("signature check failed: the signature does not match the data");
  EXPECT_EQ(rejected("install_update"), "signature check failed: the signature does not match the data");
  EXPECT_NE(log().find("update install: signature check failed: the signature does not match the data"),
            std::string::npos)
      << log();
  EXPECT_FALSE(pending_update().lock()->has_value());
  EXPECT_TRUE(shell.exit_requests().empty());

  // The next attempt checks again and installs what is offered now.
  shell.updater().fail_install(std::nullopt);
  shell.updater().offer(offer("0.3.7"));
  EXPECT_EQ(ok("install_update"), "null");
  EXPECT_EQ(shell.updater().installed(), std::vector<std::string>{"0.3.7"});
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{kRestartExitCode});
}

TEST_F(UpdateCommands, TheTrayTaskInstallsOnItsOwnThread) {
  shell.updater().offer(offer("0.3.5"));
  run_update_task(shell.handle());
  EXPECT_TRUE(testing::eventually([&] { return !shell.exit_requests().empty(); }));
  EXPECT_EQ(shell.updater().installed(), std::vector<std::string>{"0.3.5"});
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{kRestartExitCode});
}

}  // namespace
}  // namespace vantrel
