// Start-up on a temporary HOME: settings repairs, the listener key, the
// spill replay and the shared state; the whole program through the fake
// shell's loop; the failure hooks in a child.
#include "desktop/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "build_settings.h"
#include "core/data_dir.h"
#include "core/failure_hooks.h"
#include "core/spill.h"
#include "core/time_format.h"
#include "shell/fake/fake_shell.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::test_segment;

const char* kDir = "Library/Application Support/vantrel/";

std::string stored_config(const std::string& server_url, const std::string& token, bool confirm_pending = false) {
  Config c = default_config();
  c.server_url = server_url;
  c.device_token = token;
  c.listener_key = "vrq_kept";
  c.confirm_pending = confirm_pending;
  return config_to_pretty_json(c);
}

TEST(Startup, FirstStartWritesDefaultsWithANewKeyOnce) {
  TempHome home;
  const DesktopState s = build_desktop_state(false);
  const Config config = *s.app.config->lock();
  EXPECT_EQ(config.server_url, build::kServiceUrl);
  EXPECT_TRUE(config.device_token.empty());
  EXPECT_TRUE(std::regex_match(config.listener_key, std::regex("vrq_[0-9a-f]{48}")));
  EXPECT_TRUE(config.privacy_v2);
  EXPECT_FALSE(config.tracking);
  EXPECT_EQ(s.listener_key, config.listener_key);
  auto saved = read_config_file();
  ASSERT_EQ(saved.kind, ConfigFileRead::Kind::ok);
  EXPECT_EQ(saved.config, config);

  // The shared state's first values.
  EXPECT_TRUE(s.app.running->load());
  EXPECT_FALSE(s.app.auth_failed->load());
  EXPECT_TRUE(s.screenshots_allowed->load());
  EXPECT_EQ(*s.app.connect_state->lock(), "idle");
  EXPECT_EQ(s.app.widget->lock()->mode, WidgetMode::dot);
  EXPECT_FALSE(s.app.widget->lock()->up);
  EXPECT_FALSE(s.batch->lock()->has_value());
  EXPECT_EQ(*s.app_handle->lock(), nullptr);
  EXPECT_FALSE(s.sampler_handle->lock()->has_value());

  // A second start keeps the file as it is.
  const auto path = home.data_dir() / "config.json";
  const std::string first = read_file(path);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = std::filesystem::last_write_time(path);
  const DesktopState again = build_desktop_state(false);
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
  EXPECT_EQ(again.listener_key, s.listener_key);
}

TEST(Startup, RepairsOfTheStoredSettings) {
  struct Case {
    std::string name;
    std::string file;
    std::string server_url;  // after start-up
    std::string token;
    std::string stderr_part;  // "" for none
  };
  const std::string builtin = build::kServiceUrl;
  const Case cases[] = {
      {"kept", stored_config("https://vantrel.example.org", "vant_1"), "https://vantrel.example.org", "vant_1", ""},
      {"trailing slash stays", stored_config("https://vantrel.example.org/", "vant_1"),
       "https://vantrel.example.org/", "vant_1", ""},
      {"http to a private address signs out", stored_config("http://10.0.0.5", "vant_1"), builtin, "",
       "[config] stored server URL http://10.0.0.5 isn't https — signed out; pair again"},
      {"loopback becomes the built-in service", stored_config("http://localhost:8080", "vant_1"), builtin, "vant_1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write(std::string(kDir) + "config.json", c.file);
    ::testing::internal::CaptureStderr();
    const DesktopState s = build_desktop_state(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const Config config = *s.app.config->lock();
    EXPECT_EQ(config.server_url, c.server_url);
    EXPECT_EQ(config.device_token, c.token);
    EXPECT_EQ(config.listener_key, "vrq_kept");
    if (c.stderr_part.empty())
      EXPECT_EQ(err.find("[config]"), std::string::npos) << err;
    else
      EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    EXPECT_EQ(read_config_file().config, config);  // what is used is what is stored
  }
}

TEST(Startup, PrivacyFlagAndUnparsableFile) {
  {
    TempHome home;
    home.write(std::string(kDir) + "config.json",
               "{\"server_url\":\"https://vantrel.example.org\",\"device_token\":\"\",\"tracking\":false,"
               "\"screenshots\":true,\"ocr\":true,\"listener_key\":\"vrq_kept\"}");
    const DesktopState s = build_desktop_state(false);
    EXPECT_TRUE(s.app.config->lock()->privacy_v2);
    EXPECT_TRUE(read_config_file().config.privacy_v2);
  }
  {
    TempHome home;
    home.write(std::string(kDir) + "config.json", "");
    const DesktopState s = build_desktop_state(false);
    bool moved = false;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      moved |= std::regex_match(e.path().filename().string(), std::regex(R"(config\.bad-\d{8}T\d{6}\.json)"));
    EXPECT_TRUE(moved);
    EXPECT_NE(read_file(home.data_dir() / "agent.log").find("config.json unreadable ("), std::string::npos);
    EXPECT_EQ(s.listener_key.size(), 52u);
  }
}

TEST(Startup, ConnectStateFollowsAPendingConfirmation) {
  const std::pair<std::string, std::string> cases[] = {{"vant_1", "done"}, {"", "idle"}};
  for (const auto& [token, state] : cases) {
    TempHome home;
    home.write(std::string(kDir) + "config.json",
               stored_config("https://vantrel.example.org", token, true));
    const DesktopState s = build_desktop_state(false);
    EXPECT_EQ(*s.app.connect_state->lock(), state) << token;
  }
}

TEST(Startup, ReplaysTheSpillAheadOfNewRecords) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  AiSessionOut a;
  a.tool = "aider";
  a.start = a.end = rfc3339_utc(1'760'000'000, 0);
  a.source = "probe";
  a.external_id = "x-r1";
  write_spill_file(spill_buffers(std::vector<Segment>{test_segment("One"), test_segment("Two", 1'760'000'010)}, {a}));
  const DesktopState s = build_desktop_state(false);
  // Kept until the records are written again or accepted by the service.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / kSpillFileName));
  {
    auto segs = s.app.segments->lock();
    ASSERT_EQ(segs->size(), 2u);
    EXPECT_EQ((*segs)[0].app_name, "One");
  }
  EXPECT_EQ(s.app.ai_sessions->lock()->size(), 1u);
  EXPECT_NE(read_file(home.data_dir() / "agent.log").find("replaying spill: 2 segments / 1 sessions from a previous run"),
            std::string::npos);

  // An unparsable spill is logged, kept aside and replays nothing.
  home.write(std::string(kDir) + kSpillFileName, "{\"segments\":[]}");
  const DesktopState bad = build_desktop_state(false);
  EXPECT_TRUE(bad.app.segments->lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / kSpillFileName));
  EXPECT_NE(read_file(home.data_dir() / "agent.log").find("spill file unreadable ("), std::string::npos);
}

TEST(Startup, ShellRunsSetupAndTheExitPathSpills) {
  TempHome home;
  const DesktopState s = build_desktop_state(false);
  s.app.running->store(false);  // keeps the uploader from cycling in this test
  s.app.segments->lock()->push_back(test_segment("Buffered"));
  FakeShell shell;
  std::thread::id context_thread;
  shell.post([&] { shell.handle()->request_exit(0); });
  const int code = run_desktop_shell(
      s, shell,
      [&] {
        context_thread = std::this_thread::get_id();
        return desktop_app_context();
      },
      false);
  EXPECT_EQ(code, 0);
  EXPECT_NE(context_thread, std::this_thread::get_id());
  ASSERT_TRUE(shell.context());
  EXPECT_EQ(shell.context()->update_manifest_url, build::kDesktopUpdateUrl);
  EXPECT_EQ(*s.app_handle->lock(), shell.handle());
  // Unpaired: the widget shows and opens as the sign-in panel.
  EXPECT_TRUE(shell.window("mini")->visible);
  EXPECT_EQ(s.app.widget->lock()->mode, WidgetMode::panel);
  // The pages' calls reach the program's command dispatcher.
  const auto status = shell.invoke("mini", "get_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok);
  EXPECT_EQ(status->json.rfind("{\"paired\":false,", 0), 0u) << status->json;
  auto spill = parse_spill(read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(spill);
  EXPECT_EQ(spill->segments.size(), 1u);
}

// The restart after an update runs the file at the program's path, which the
// update has replaced, not the image that is still running.
TEST(StartupDeathTest, RestartRunsTheFileNowAtTheProgramsPath) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  EXPECT_EQ(program_path_at_start(), std::filesystem::canonical("/proc/self/exe").string());
  const std::filesystem::path program = home.path() / "vantrel-agent";
  const std::filesystem::path update = home.path() / "vantrel-agent.new";
  const std::filesystem::path marker = home.path() / "started";
  home.write("vantrel-agent", "#!/bin/sh\necho old > \"$1\"\n");
  home.write("vantrel-agent.new", "#!/bin/sh\necho new \"$0\" > \"$1\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::permissions(update, std::filesystem::perms::owner_all);
  std::filesystem::rename(update, program);
  const auto restart = [&] {
    std::string name = program.string();
    std::string out = marker.string();
    char* argv[] = {name.data(), out.data(), nullptr};
    restart_program(program.string(), argv);
    std::_Exit(3);
  };
  EXPECT_EXIT(restart(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(marker), "new " + program.string() + "\n");
}

TEST(StartupDeathTest, FailedShellBuildEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  EXPECT_EXIT(
      {
        const DesktopState s = build_desktop_state(false);
        FakeShell shell;
        shell.fail_build("no display");
        run_desktop_shell(s, shell, desktop_app_context, false);
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "error while building vantrel agent: no display");
}

TEST(StartupDeathTest, FailedContextEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  EXPECT_EXIT(
      {
        const DesktopState s = build_desktop_state(false);
        FakeShell shell;
        run_desktop_shell(
            s, shell, []() -> AppContext { fatal("manifest broken"); }, false);
      },
      ::testing::ExitedWithCode(101), "the application context failed during creation");
}

TEST(StartupDeathTest, FailureHooksWriteCrashEventThenSpill) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  EXPECT_EXIT(
      {
        const DesktopState s = build_desktop_state(true);
        s.app.segments->lock()->push_back(test_segment("Buffered"));
        s.batch->lock()->emplace().segments.push_back(test_segment("InFlight"));
        fatal("broken invariant");
      },
      ::testing::ExitedWithCode(kFailureExitStatus), "broken invariant");
  auto spill = parse_spill(read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(spill);
  ASSERT_EQ(spill->segments.size(), 2u);
  EXPECT_EQ(spill->segments[0].app_name, "InFlight");
  bool crash_file = false;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    crash_file |= e.path().filename().string().rfind("crash-", 0) == 0;
  EXPECT_TRUE(crash_file);
  const std::string log = read_file(home.data_dir() / "agent.log");
  EXPECT_NE(log.find("panic: spilled 2 segments / 0 sessions for the next launch"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
