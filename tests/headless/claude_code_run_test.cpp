// The built program under "run" with Claude Code transcripts replayed into
// its HOME between its first two probe passes: the AI sessions it uploads
// carry every reply's tokens once, with the reply's largest usage, the
// subagents' replies included.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "child_process.h"
#include "support/claude_code_fixtures.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

namespace fx = testing::claude_fixtures;
using testing::ClaudeLines;
using testing::Reply;
using testing::StandInService;

TEST(RunAgainstService, ClaudeCodeSessionsCarryEveryReplyOnce) {
  testing::TempHome home;
  home.write("Library/Application Support/vantrel/config.json",
             std::string(R"({"server_url":")") + build::kServiceUrl + R"(","device_token":"dev-tok","tracking":true,)"
             R"("screenshots":false,"ocr":false,"auto_update":false})");
  // Running before the program starts; its second reply's first line is in.
  testing::replay_claude_lines(home.path(), {fx::kDocs, 0, 5});
  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[]})"});
  service.always("POST", "/api/ingest", Reply{200, "{}"});

  testing::HeadlessProcess child({"run"}, home.path());
  // The first tick's probe pass follows the start line at once. (Were it
  // late, it would meet the sessions below as already there and count
  // nothing of them: the test would fail, not pass.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (testing::read_file(home.data_dir() / "agent.log").find("headless agent 0.3.4 running") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  testing::replay_claude_lines(home.path(), {fx::kDocs, 5});
  for (const char* started : {fx::kShop, fx::kShopAgent, fx::kShopCompaction, fx::kApi})
    testing::replay_claude_lines(home.path(), {started});
  // The second tick sees them grow (or start) and beats right after its
  // probe pass; the stop then uploads the open sessions.
  ASSERT_TRUE(service.wait_for_requests(1, "/api/desktop/heartbeat", std::chrono::seconds(45)));
  child.send_signal(SIGTERM);
  auto result = child.wait(std::chrono::seconds(15));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_status, 0) << result->err;

  // The last record of each session is its whole.
  std::map<std::string, uint64_t> tokens;
  std::map<std::string, std::string> models;
  for (const auto& request : service.requests_to("/api/ingest")) {
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& r : body["aiSessions"]) {
      if (r["tool"] != "claude-code") continue;
      const std::string id = r["externalId"];
      const std::string session = id.substr(0, id.find("-r"));
      tokens[session] = r.value("tokens", uint64_t{0});
      models[session] = r.value("model", "");
    }
  }
  EXPECT_EQ(tokens, (std::map<std::string, uint64_t>{
                        {fx::kDocsSession, testing::claude_tokens_once_per_reply({{fx::kDocs, 5}})},
                        {fx::kShopSession, testing::claude_tokens_once_per_reply(
                                               {{fx::kShop}, {fx::kShopAgent}, {fx::kShopCompaction}})},
                        {fx::kApiSession, testing::claude_tokens_once_per_reply({{fx::kApi}})}}));
  EXPECT_EQ(models[fx::kShopSession], "claude-opus-4-6");
  EXPECT_EQ(models[fx::kApiSession], "claude-opus-4-1-20250805");
}

}  // namespace
}  // namespace vantrel
