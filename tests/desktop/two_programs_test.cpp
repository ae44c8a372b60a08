// Both built programs on one data folder, as a desktop session and a user
// service run them: the headless program stops first and spills the Claude
// Code session it saw, the desktop program stops later. The service refuses
// every upload, so the session must still be in pending-upload.json at the
// end: no save by either program may drop a record it doesn't own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "build_settings.h"
#include "core/spill.h"
#include "support/child_process.h"
#include "support/stand_in_service.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::read_file;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;

constexpr const char* kSessionId = "0b6f3c1e-2a4d-4e8f-b1c9-7d5a3e2f1a60";

std::set<SpillSessionKey> claude_sessions_in(const std::string& text) {
  std::set<SpillSessionKey> out;
  auto spill = parse_spill(text);
  if (!spill) return out;
  for (const auto& s : spill->ai_sessions)
    if (s.tool == "claude-code") out.insert(spill_session_key(s));
  return out;
}

TEST(CrashSafety, TwoProgramsOnOneDataFolderKeepEachOthersRecords) {
  TempHome home;
  home.write("Library/Application Support/vantrel/config.json",
             std::string(R"({"server_url":")") + build::kServiceUrl + R"(","device_token":"dev-tok","tracking":true,)"
             R"("screenshots":false,"ocr":false,"auto_update":false})");
  testing::write_claude_code_transcript(home, kSessionId);
  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/ingest", Reply{503, "{}"});
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[]})"});
  const auto spill_path = home.data_dir() / kSpillFileName;
  const auto desktop_called = [&service] {
    for (const auto& r : service.requests())
      if (r.header("x-vantrel-client").rfind("desktop/", 0) == 0) return true;
    return false;
  };

  // The desktop program first, with nothing to spill yet.
  ChildProcess desktop(VANTREL_AGENT_BINARY, {}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
  ASSERT_TRUE(eventually(desktop_called, std::chrono::seconds(30))) << desktop.output();

  ChildProcess headless(VANTREL_HEADLESS_BINARY, {"run"}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
  ASSERT_TRUE(eventually([&] { return headless.err().find("headless agent 0.3.4 running") != std::string::npos; },
                         std::chrono::seconds(15)))
      << headless.output();
  // Its first tick follows at once and sees the session; the desktop
  // uploader's cycles (every 5 s) run meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  headless.send_signal(SIGTERM);
  auto headless_ended = headless.wait(std::chrono::seconds(15));
  ASSERT_TRUE(headless_ended) << headless.output();
  EXPECT_EQ(headless_ended->exit_status, 0) << headless.output();
  const std::set<SpillSessionKey> spilled = claude_sessions_in(read_file(spill_path));
  ASSERT_FALSE(spilled.empty()) << read_file(spill_path);

  // Later saves of the desktop program (its uploader, then its exit).
  std::this_thread::sleep_for(std::chrono::seconds(6));
  desktop.send_signal(SIGTERM);
  auto desktop_ended = desktop.wait(std::chrono::seconds(15));
  ASSERT_TRUE(desktop_ended) << desktop.output();
  EXPECT_EQ(desktop_ended->exit_status, 0) << desktop.output();

  const std::string final_text = read_file(spill_path);
  const std::set<SpillSessionKey> kept = claude_sessions_in(final_text);
  for (const auto& key : spilled) EXPECT_EQ(kept.count(key), 1u) << key.external_id << " lost: " << final_text;
}

}  // namespace
}  // namespace vantrel
