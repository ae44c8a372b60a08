// The page commands on the fake shell: a fresh program's shared state in a
// temporary HOME, a clock that moves only when told, and calls made as a
// page makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/fake/fake_desktop.h"
#include "shell/commands/dispatcher.h"
#include "shell/fake/fake_shell.h"
#include "support/temp_home.h"

namespace vantrel::testing {

// What start-up makes of a first run: default settings with a listener key.
AppState fresh_app_state();

class CommandTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'750'000'000;  // epoch seconds

  CommandTest();

  // The one reply to `command`; fails the test when none came.
  InvokeOutcome call(const std::string& command, const std::string& args = "{}");
  // The value of a call that must succeed, as JSON text.
  std::string ok(const std::string& command, const std::string& args = "{}");
  // The rejection text of a call that must fail.
  std::string rejected(const std::string& command, const std::string& args = "{}");
  // The settings as config.json holds them ("" when never written).
  std::string config_file() const;
  Config config() const { return *state.config->lock(); }

  TempHome home;
  ManualClock clock{kNow * kNsPerSec};
  AppState state = fresh_app_state();
  std::shared_ptr<platform::FakeScreenAccess> screen = std::make_shared<platform::FakeScreenAccess>();
  std::shared_ptr<AppHandleSlot> app_slot = std::make_shared<AppHandleSlot>();
  FakeShell shell;
  std::shared_ptr<CommandContext> context;
};

}  // namespace vantrel::testing
