// The commands that reach the application: the widget's recorded mode, the
// pages opened in the browser, the screen permission, icons, the update
// flag, capture support and the pages' error reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "build_settings.h"
#include "core/api_client.h"
#include "core/crash_report.h"
#include "shell/commands/capture_commands.h"
#include "shell/commands/command_fixture.h"
#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::CommandTest;
using testing::Reply;
using testing::StandInService;

using AppCommands = CommandTest;

TEST_F(AppCommands, WidgetModeCommandsRecordTheMode) {
  EXPECT_EQ(ok("get_widget_mode"), R"({"mode":"dot","up":false})");
  EXPECT_EQ(ok("set_widget_mode", R"({"mode":"panel"})"), "\"down\"");
  EXPECT_EQ(ok("get_widget_mode"), R"({"mode":"panel","up":false})");
  // The bar low on the screen: the activity view opens upwards.
  state.widget->lock()->anchor = WidgetPos{1500, 1000};
  EXPECT_EQ(ok("set_widget_mode", R"({"mode":"activity"})"), "\"up\"");
  EXPECT_EQ(ok("set_widget_mode", R"({"mode":"Panel"})"), "\"down\"") << "no mode: nothing changes";
  EXPECT_EQ(ok("get_widget_mode"), R"({"mode":"activity","up":true})");
  EXPECT_EQ(ok("set_widget_expanded", R"({"expanded":true})"), "null");
  EXPECT_EQ(state.widget->lock()->mode, WidgetMode::pill);
  EXPECT_EQ(ok("set_widget_expanded", R"({"expanded":false})"), "null");
  EXPECT_EQ(state.widget->lock()->mode, WidgetMode::dot);
}

TEST_F(AppCommands, BrowserPagesAndTheScreenPermission) {
  EXPECT_EQ(ok("open_extension_page"), "null");
  state.config->lock()->server_url = "http://127.0.0.1:9";  // a server on this machine: the web app is the built-in one
  EXPECT_EQ(ok("open_dashboard"), "null");
  state.config->lock()->server_url = "https://work.example.com";
  EXPECT_EQ(ok("open_dashboard"), "null");
  EXPECT_EQ(ok("request_screen_access"), "true");
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{build::kExtensionPage, build::kServiceUrl,
                                                             "https://work.example.com"}))
      << "a granted permission opens nothing";
  screen->granted = false;
  EXPECT_EQ(ok("request_screen_access"), "false");
  EXPECT_EQ(shell.opened_urls().back(),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(screen->requests, 2);
}

TEST_F(AppCommands, IconsAndTheUpdateFlag) {
  EXPECT_EQ(ok("get_app_icons"), "{}");
  *state.icons->lock() = {{"zed", "data:image/png;base64,Wg=="}, {"code", "data:image/png;base64,Qw=="}};
  EXPECT_EQ(ok("get_app_icons"), R"({"code":"data:image/png;base64,Qw==","zed":"data:image/png;base64,Wg=="})");
  EXPECT_EQ(ok("update_required"), "false");
  update_required_flag().store(true);
  EXPECT_EQ(ok("update_required"), "true");
  update_required_flag().store(false);
}

TEST_F(AppCommands, CaptureSupportOnX11) {
  screen->granted = false;
  EXPECT_EQ(ok("capture_support"), R"({"screen":true,"setup":"not_needed"})") << "whatever the permission says";
  context->capture_setup_state = []() -> CaptureSupport { throw std::runtime_error("probe failed"); };
  EXPECT_EQ(ok("capture_support"), R"({"screen":false,"setup":"failed"})");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rejected("install_gnome_extension"), kNoCaptureSetupNeeded);
  EXPECT_EQ(config_file(), "");
}

TEST_F(AppCommands, CaptureSetUpThroughTheSessionsService) {
  // The session's answers pass through as they are, in the record's order.
  for (const auto& [screen, setup] : std::vector<std::pair<bool, std::string>>{
           {false, "install_gnome_extension"}, {false, "log_in_again"}, {true, "not_needed"}, {false, "failed"}}) {
    context->capture_setup_state = [screen = screen, setup = setup] { return CaptureSupport{screen, setup}; };
    EXPECT_EQ(ok("capture_support"),
              std::string(R"({"screen":)") + (screen ? "true" : "false") + R"(,"setup":")" + setup + R"("})");
  }
  int installs = 0;
  context->install_capture_setup = [&]() -> Result<CaptureSupport> {
    ++installs;
    return CaptureSupport{false, "log_in_again"};
  };
  EXPECT_EQ(ok("install_gnome_extension"), R"({"screen":false,"setup":"log_in_again"})");
  context->install_capture_setup = [&]() -> Result<CaptureSupport> {
    ++installs;
    return fail("not needed on this system — screen capture works on X11 without an extension");
  };
  EXPECT_EQ(rejected("install_gnome_extension"),
            "not needed on this system — screen capture works on X11 without an extension");
  EXPECT_EQ(installs, 2);
  context->install_capture_setup = []() -> Result<CaptureSupport> { throw std::runtime_error("install broke"); };
  EXPECT_FALSE(rejected("install_gnome_extension").empty()) << "a failing install rejects, never resolves";
}

nlohmann::json only_crash_event() {
  const auto files = list_crash_files();
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return nullptr;
  return nlohmann::json::parse(testing::read_file(files[0]));
}

TEST_F(AppCommands, ReportUiErrorStoresAScrubbedEventWithSortedKeys) {
  ok("report_ui_error", R"({"message":"render failed at https://app.example.com/p?q=1 for jo@corp.example"})");
  const auto files = list_crash_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = testing::read_file(files[0]);
  const auto event = nlohmann::json::parse(text);
  EXPECT_EQ(text, event.dump()) << "keys sorted at every level, compact";
  EXPECT_EQ(event["message"], "render failed at https://app.example.com/… for [email]");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"]["type"], "ui-error");
  EXPECT_EQ(event["tags"]["surface"], "desktop-ui");
  EXPECT_EQ(event["extra"].dump(), R"({"details":{"stack":null},"location":null})");
  std::filesystem::remove(files[0]);

  ok("report_ui_error", R"({"message":"x","stack":"at https://u:pw@app.example.com/main.js:1:2"})");
  EXPECT_EQ(only_crash_event()["extra"]["details"]["stack"], "at https://app.example.com/…");
}

// Reports made while a sender is still busy are sent by that sender, and
// no file is sent twice.
TEST_F(AppCommands, ReportUiErrorStartsNoSecondSenderWhileOneRuns) {
  StandInService service;
  Reply slow{200, "{}"};
  slow.delay = std::chrono::milliseconds(300);
  service.always("POST", "/api/v1/events", slow);
  const std::string endpoint = service.url() + "/api/v1/events";
  context->start_crash_sender = [endpoint] { start_crash_sender("test-key", endpoint); };

  ok("report_ui_error", R"({"message":"first"})");
  ASSERT_TRUE(service.wait_for_requests(1, "/api/v1/events"));
  ok("report_ui_error", R"({"message":"second"})");
  ok("report_ui_error", R"({"message":"third"})");
  ASSERT_TRUE(service.wait_for_requests(3, "/api/v1/events"));
  for (int i = 0; i < 400 && !list_crash_files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(list_crash_files().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::multiset<std::string> messages;
  for (const auto& request : service.requests_to("/api/v1/events"))
    messages.insert(nlohmann::json::parse(request.body)["message"].get<std::string>());
  EXPECT_EQ(messages, (std::multiset<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace vantrel
