// The dispatcher: every name answers once through the bridge, names match
// exactly, argument errors name the command and the key and change
// nothing, and task commands never hold up the main thread.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "core/crash_report.h"
#include "shell/commands/capture_commands.h"
#include "shell/commands/command_fixture.h"

namespace vantrel {
namespace {

using testing::CommandTest;

using Dispatcher = CommandTest;

TEST_F(Dispatcher, EveryCommandAnswersExactlyOnce) {
  // Every command now has its real body: none answers "not available yet".
  const std::set<std::string> later = {};
  // These reach the service; their own tests show their answers.
  const std::set<std::string> service = {"session_detail", "correct_activity", "answer_project_prompt",
                                         "start_connect", "check_update", "install_update"};
  ASSERT_EQ(page_commands().size(), 30u);
  for (const PageCommand& command : page_commands()) {
    const std::string name(command.name);
    if (service.count(name)) continue;
    if (later.count(name)) {
      EXPECT_EQ(rejected(name), "not available yet") << name;
    } else {
      InvokeOutcome outcome = call(name, R"({"serverUrl":"https://example.com","deviceToken":"t","screenshots":true,
          "ocr":true,"on":false,"mode":"pill","expanded":false,"message":"boom"})");
      EXPECT_EQ(outcome.ok, name != "install_gnome_extension") << name << ": " << outcome.json;
    }
  }
  EXPECT_EQ(shell.extra_replies(), 0);
}

TEST_F(Dispatcher, NamesMatchWholeAndCaseSensitively) {
  for (const char* name : {"Get_status", "get_status ", "get_statu", "", "getStatus"})
    EXPECT_EQ(rejected(name), std::string("command ") + name + " not found");
}

TEST_F(Dispatcher, ArgumentErrorsNameCommandAndKeyAndChangeNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"pair", R"({"serverUrl":"https://example.com"})", "invalid argument `deviceToken` of command `pair`: missing"},
      {"pair", R"({"serverUrl":7,"deviceToken":"t"})",
       "invalid argument `serverUrl` of command `pair`: invalid type: integer `7`, expected a string"},
      {"session_detail", R"({"sinceMs":"today"})",
       "invalid argument `sinceMs` of command `session_detail`: invalid type: string \"today\", expected i64"},
      {"correct_activity", "{}", "invalid argument `body` of command `correct_activity`: missing"},
      {"answer_project_prompt", R"({"id":"p1"})",
       "invalid argument `accept` of command `answer_project_prompt`: missing"},
      {"pause_tracking", R"({"minutes":1.5})",
       "invalid argument `minutes` of command `pause_tracking`: invalid type: floating point `1.5`, expected u32"},
      {"pause_tracking", R"({"minutes":-5})",
       "invalid argument `minutes` of command `pause_tracking`: invalid value: integer `-5`, expected u32"},
      {"pause_tracking", R"({"minutes":"5"})",
       "invalid argument `minutes` of command `pause_tracking`: invalid type: string \"5\", expected u32"},
      {"pause_tracking", R"({"minutes":4294967296})",
       "invalid argument `minutes` of command `pause_tracking`: invalid value: integer `4294967296`, expected u32"},
      {"set_tracking", R"({"on":null})",
       "invalid argument `on` of command `set_tracking`: invalid type: null, expected a boolean"},
      {"set_tracking", R"({"on":true,"on":false})",
       "invalid argument `on` of command `set_tracking`: duplicate field `on`"},
      {"set_privacy", R"({"screenshots":true})", "invalid argument `ocr` of command `set_privacy`: missing"},
      {"set_autostart", "raw bytes",
       "invalid argument `on` of command `set_autostart`: the arguments are not a JSON object"},
      {"set_widget_mode", "[\"pill\"]",
       "invalid argument `mode` of command `set_widget_mode`: the arguments are not a JSON object"},
      {"report_ui_error", R"({"message":"x","stack":5})",
       "invalid argument `stack` of command `report_ui_error`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejected(c.command, c.args), c.error) << c.command << " " << c.args;
  EXPECT_EQ(config_file(), "") << "no settings were written";
  EXPECT_EQ(config(), *testing::fresh_app_state().config->lock());
  EXPECT_TRUE(list_crash_files().empty());
  EXPECT_TRUE(shell.windows_shown().empty());
}

TEST_F(Dispatcher, CommandsWithoutArgumentsIgnoreThePayload) {
  EXPECT_EQ(ok("get_config", "raw bytes"), config_to_compact_json(config()));
  EXPECT_EQ(ok("update_required", ""), "false");
}

TEST_F(Dispatcher, ALongTaskDoesNotHoldUpTheMainThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  context->capture_setup_state = [released] {
    released.wait();
    return CaptureSupport{true, "not_needed"};
  };
  std::promise<InvokeOutcome> task_reply;
  handle_invoke(context, "mini", "capture_support", "{}",
                [&](bool ok, std::string json) { task_reply.set_value(InvokeOutcome{ok, std::move(json)}); });
  EXPECT_NE(ok("get_status").find("\"paired\":false"), std::string::npos) << "answered while the task waits";
  release.set_value();
  auto answer = task_reply.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get().json, R"({"screen":true,"setup":"not_needed"})");
}

TEST_F(Dispatcher, CallsRunOnTheShellsLoopWhileItRuns) {
  std::thread loop([&] { shell.run(nullptr); });
  ASSERT_TRUE(shell.wait_until_running(std::chrono::seconds(5)));
  EXPECT_EQ(ok("set_widget_mode", R"({"mode":"panel"})"), "\"down\"");
  EXPECT_EQ(rejected("install_gnome_extension"), kNoCaptureSetupNeeded);
  shell.handle()->request_exit(0);
  loop.join();
}

}  // namespace
}  // namespace vantrel
