// The built program under "run": it finds a Claude Code session in a
// fixture HOME and, on SIGTERM or SIGINT, flushes it to the spill file and
// exits with status 0 without waiting out its 30 s tick.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "build_settings.h"
#include "child_process.h"
#include "core/spill.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr const char* kSessionId = "5d1e7a40-93c2-4b7e-9a51-2f0c8e6b1d77";

void write_fixture(const TempHome& home) {
  home.write("Library/Application Support/vantrel/config.json",
             std::string(R"({"server_url":")") + build::kServiceUrl + R"(","device_token":"dev-tok","tracking":true,)"
             R"("screenshots":false,"ocr":false})");
  testing::write_claude_code_transcript(home, kSessionId);
}

bool wait_for_log(const TempHome& home, const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::read_file(home.data_dir() / "agent.log").find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(StopSignal, FlushesTheOpenSessionToTheSpillAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempHome home;
    write_fixture(home);
    // Whatever the service is asked, uploads fail: the records stay spilled.
    testing::StandInService service(testing::StandInService::kBuiltInPort);
    testing::Reply unavailable;
    unavailable.status = 503;
    service.always("POST", "/api/ingest", unavailable);
    testing::Reply no_commands;
    no_commands.body = R"({"commands":[]})";
    service.always("POST", "/api/desktop/heartbeat", no_commands);

    testing::HeadlessProcess child({"run"}, home.path());
    ASSERT_TRUE(wait_for_log(home, std::string("headless agent 0.3.4 running, server ") + build::kServiceUrl,
                             std::chrono::seconds(10)));
    const std::string log = testing::read_file(home.data_dir() / "agent.log");
    EXPECT_NE(log.find("probe claude-code detected=true"), std::string::npos) << log;
    EXPECT_NE(log.find("probe cursor detected=false"), std::string::npos) << log;
    // The first tick follows at once; give its probe pass a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    const auto signalled = std::chrono::steady_clock::now();
    child.send_signal(sig);
    auto result = child.wait(std::chrono::seconds(15));
    ASSERT_TRUE(result) << "still running after the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_EQ(result->exit_status, 0) << result->err;
    EXPECT_EQ(result->signal, 0);
    EXPECT_NE(result->err.find("[agent] stopping — flushing open sessions before exit"), std::string::npos)
        << result->err;

    const std::string text = testing::read_file(home.data_dir() / "pending-upload.json");
    auto spill = parse_spill(text);
    ASSERT_TRUE(spill) << text;
    EXPECT_TRUE(spill->segments.empty());
    ASSERT_FALSE(spill->ai_sessions.empty()) << text;
    bool found = false;
    for (const auto& s : spill->ai_sessions) {
      if (s.tool != "claude-code") continue;
      found = true;
      EXPECT_EQ(s.external_id.rfind(std::string(kSessionId) + "-r", 0), 0u) << s.external_id;
      EXPECT_EQ(s.project_path, "/home/u/src/app");
      EXPECT_EQ(s.model, "claude-x");
      EXPECT_EQ(s.working_sec, 30u);
      EXPECT_EQ(s.source, "probe");
    }
    EXPECT_TRUE(found) << text;
  }
}

}  // namespace
}  // namespace vantrel
