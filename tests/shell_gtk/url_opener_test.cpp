// The program's way to the browser on a computer where nothing can open a
// web page (a minimal or headless-first install: no desktop entry handles
// http, so GIO refuses): the sign-in's command answers with the page's
// address and the sign-in goes on. GIO reads where desktop entries live once
// per process, so the command runs in a process of its own that starts with
// that environment.
#include "shell/gtk/url_opener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "shell/commands/connect_commands.h"
#include "shell/gtk/gtk_shell.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using testing::StandInService;
using testing::TempDir;
using testing::TempHome;

TEST(UrlOpenerDeathTest, WithoutAHandlerForWebPagesTheSignInAnswersItsAddressAndWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  TempDir nowhere;
  ScopedEnv data_dirs("XDG_DATA_DIRS", nowhere.path().string());
  ScopedEnv config_dirs("XDG_CONFIG_DIRS", nowhere.path().string());
  ScopedEnv data_home("XDG_DATA_HOME", (home.path() / ".local/share").string());
  ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / ".config").string());

  const auto sign_in = [] {
    // As the program runs: on its display, through its shell's handle.
    if (!gtk::open_display()) std::_Exit(2);
    StandInService service(StandInService::kBuiltInPort);
    service.always("POST", "/api/devices/claim", Reply{201, "{}"});
    AppState state;
    state.config = std::make_shared<SharedConfig>(default_config());
    state.connect_state = std::make_shared<SharedText>("idle");
    state.connect_attempt = std::make_shared<std::atomic<uint64_t>>(0);
    state.auth_failed = std::make_shared<SharedFlag>(false);
    StartConnectOptions options;
    options.worker.poll_interval = std::chrono::seconds(60);
    options.worker.name_sources = DeviceNameSources{};
    gtk::GtkShell shell(gtk::GtkShellOptions{});
    const Result<ojson> answer = start_connect(state, shell.handle(), options);
    const std::string said = answer ? dump_json(*answer) : "rejected: " + answer.error();
    std::fprintf(stderr, "answer %s, state %s\n", said.c_str(), state.connect_state->lock()->c_str());
    std::fflush(stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(sign_in(), ::testing::ExitedWithCode(0),
              R"(answer \{"opened":false,"url":"[^"]+/connect-device\?code=[0-9a-f]{32}"\}, state waiting)");
}

}  // namespace
}  // namespace vantrel
