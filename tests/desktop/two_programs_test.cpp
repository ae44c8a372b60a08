// Both built programs on one data folder, as a desktop session and a user
// service run them: the headless program stops first and spills the Claude
// Code session it saw, the desktop program stops later. The service refuses
// every upload, so the session must still be in pending-upload.json at the
// end: no save by either program may drop a record it doesn't own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "build_settings.h"
#include "core/settings.h"
#include "core/spill.h"
#include "core/strict_json.h"
#include "probes/session_table.h"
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
  std::vector<std::string> programs;
  auto spill = parse_spill(text, &programs);
  if (!spill) return out;
  for (size_t i = 0; i < spill->ai_sessions.size(); ++i)
    if (spill->ai_sessions[i].tool == "claude-code") out.insert(spill_session_key(spill->ai_sessions[i], programs[i]));
  return out;
}

// The external ids of the AI sessions in the ingest bodies one program sent
// ("desktop/" or "agent/" in its client header).
std::vector<std::string> uploaded_ids(const StandInService& service, const std::string& client) {
  std::vector<std::string> out;
  for (const auto& request : service.requests_to("/api/ingest")) {
    if (request.header("x-vantrel-client").rfind(client, 0) != 0) continue;
    auto body = parse_json_strict(request.body);
    if (!body) continue;
    for (const auto& r : (*body)["aiSessions"]) out.push_back(r["externalId"].get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += id + " ";
  return out;
}

Config paired_config() {
  Config config = default_config();
  config.server_url = build::kServiceUrl;
  config.device_token = "dev-tok";
  config.tracking = true;
  config.screenshots = false;
  config.ocr = false;
  config.auto_update = false;
  return config;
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

// What the service is told of a session, by each program: the tool's own
// session id, "-r" and the Unix seconds of the pass that opened it. A
// record an earlier build spilled with its program's kind on the id goes
// out in that form too.
TEST(CrashSafety, BothProgramsSendTheToolsIdAndTheOpeningSecond) {
  TempHome home;
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(paired_config()));
  testing::write_claude_code_transcript(home, kSessionId);
  AiSessionOut earlier = testing::test_session("f00d-r1765000000-agent");
  earlier.tool = "claude-code";
  write_spill_file(spill_buffers(std::vector<Segment>{}, std::vector<AiSessionOut>{earlier}));
  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/ingest", Reply{200, "{}"});
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[]})"});
  const std::regex reported(std::string(kSessionId) + "-r[0-9]{10}");

  // The headless program sees the session on its first tick (at once after
  // its start line) and uploads it when it stops, the earlier build's
  // record with it.
  {
    ChildProcess headless(VANTREL_HEADLESS_BINARY, {"run"}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
    ASSERT_TRUE(eventually([&] { return headless.err().find("headless agent 0.3.4 running") != std::string::npos; },
                           std::chrono::seconds(15)))
        << headless.output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    headless.send_signal(SIGTERM);
    auto ended = headless.wait(std::chrono::seconds(15));
    ASSERT_TRUE(ended) << headless.output();
    EXPECT_EQ(ended->exit_status, 0) << headless.output();
  }
  const std::vector<std::string> from_headless = uploaded_ids(service, "agent/");
  EXPECT_EQ(std::count(from_headless.begin(), from_headless.end(), "f00d-r1765000000"), 1) << joined(from_headless);
  EXPECT_EQ(std::count_if(from_headless.begin(), from_headless.end(),
                          [&](const std::string& id) { return std::regex_match(id, reported); }),
            1)
      << joined(from_headless);

  // The desktop program's side: the session as its probe thread opens it,
  // saved as its exit saves it, then uploaded from the file by the program.
  std::filesystem::remove(home.data_dir() / kSpillFileName);
  {
    // In a child that then ends, as the program would: a running owner's
    // records are not replayed by another.
    const pid_t pid = ::fork();
    if (pid == 0) {
      SessionObservation seen;
      seen.tool = "claude-code";
      seen.external_id = kSessionId;
      seen.source = "probe";
      LiveSessions live;
      find_or_open_session(live, seen, 1'765'000'000'250'000'000);
      ::_exit(save_spill(own_spill(std::vector<Segment>{}, drain_sessions(live)), SpillMoment::exit) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  {
    ChildProcess desktop(VANTREL_AGENT_BINARY, {}, home.path(), {{"VANTREL_NO_AUTO_UPDATE", "1"}});
    ASSERT_TRUE(eventually([&] { return !uploaded_ids(service, "desktop/").empty(); }, std::chrono::seconds(30)))
        << desktop.output();
    desktop.send_signal(SIGTERM);
    ASSERT_TRUE(desktop.wait(std::chrono::seconds(15))) << desktop.output();
  }
  const std::vector<std::string> from_desktop = uploaded_ids(service, "desktop/");
  ASSERT_EQ(from_desktop.size(), 1u) << joined(from_desktop);
  EXPECT_EQ(from_desktop[0], std::string(kSessionId) + "-r1765000000");
}

}  // namespace
}  // namespace vantrel
