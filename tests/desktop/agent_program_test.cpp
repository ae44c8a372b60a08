// vantrel-agent as a whole, in a child process with its own HOME: it repairs
// its settings, replays a spill, uploads to the stand-in service on the test
// build's built-in port, and on SIGTERM or SIGINT leaves every unsent record
// in pending-upload.json.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "build_settings.h"
#include "core/settings.h"
#include "core/spill.h"
#include "core/time_format.h"
#include "support/child_process.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;
using testing::test_segment;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::vector<Segment> segments(size_t n) {
  std::vector<Segment> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(test_segment("App" + std::to_string(i), 1'760'000'000 + static_cast<int64_t>(i) * 10));
  }
  return out;
}

std::vector<AiSessionOut> sessions(size_t n) {
  std::vector<AiSessionOut> out;
  for (size_t i = 0; i < n; ++i) {
    AiSessionOut a;
    a.tool = "claude-code";
    a.start = a.end = rfc3339_utc(1'760'000'000, 0);
    a.source = "probe";
    a.external_id = "s" + std::to_string(i) + "-r1";
    out.push_back(std::move(a));
  }
  return out;
}

void store(const TempHome& home, const Config& config, const std::vector<Segment>& segs,
           const std::vector<AiSessionOut>& sess) {
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  home.write("Library/Application Support/vantrel/pending-upload.json", *spill_buffers(segs, sess).value());
}

TEST(AgentProgram, UploadsReplayedRecordsInChunksAndSpillsTheRestOnSigterm) {
  TempHome home;
  // Waits while another black-box test holds the built-in port.
  auto service = std::make_unique<StandInService>(StandInService::kBuiltInPort);
  ASSERT_EQ(service->port(), StandInService::kBuiltInPort);
  service->then("POST", "/api/ingest", Reply{200, "{}"});
  service->then("POST", "/api/ingest", Reply{200, "{}"});
  service->always("POST", "/api/ingest", Reply{503, "{}"});

  Config config = default_config();
  // a loopback server becomes the built-in one
  config.server_url = "http://localhost:" + std::to_string(StandInService::kBuiltInPort);
  config.device_token = "vant_blackbox_token";
  config.listener_key = "vrq_kept";
  store(home, config, segments(2500), sessions(10));

  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path());
  // The first cycle runs after the uploader's 5 s period.
  ASSERT_TRUE(service->wait_for_requests(3, "/api/ingest", std::chrono::seconds(20))) << agent.output();
  const auto sent = service->requests_to("/api/ingest");
  const std::pair<size_t, size_t> counts[] = {{1000, 10}, {1000, 0}, {500, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const ojson body = ojson::parse(sent[i].body);
    EXPECT_EQ(body["segments"].size(), counts[i].first);
    EXPECT_EQ(body["aiSessions"].size(), counts[i].second);
    EXPECT_EQ(sent[i].header("authorization"), "Bearer vant_blackbox_token");
    EXPECT_EQ(sent[i].header("x-vantrel-client"), std::string("desktop/") + build::kVersion);
    EXPECT_EQ(sent[i].header("content-type"), "application/json");
  }
  EXPECT_EQ(ojson::parse(sent[0].body)["segments"][0]["appName"], "App0");
  const auto spill_path = home.data_dir() / kSpillFileName;
  // The refused third chunk goes back to the buffer and into the spill.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(spill_path); })) << agent.output();

  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << agent.output();
  EXPECT_EQ(ended->exit_status, 0) << agent.output();
  auto spill = parse_spill(read_file(spill_path));
  ASSERT_TRUE(spill) << spill.error();
  ASSERT_EQ(spill->segments.size(), 500u);
  EXPECT_EQ(spill->segments.front().app_name, "App2000");
  EXPECT_TRUE(spill->ai_sessions.empty());

  auto saved = parse_config(read_file(home.data_dir() / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_url, build::kServiceUrl);
  EXPECT_EQ(saved->device_token, "vant_blackbox_token");
  EXPECT_EQ(saved->listener_key, "vrq_kept");
}

TEST(AgentProgram, ExitSignalsKeepEveryUnsentRecord) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempHome home;
    Config config = default_config();
    config.listener_key = "";  // unpaired, no key yet
    store(home, config, segments(3), sessions(1));
    const auto spill_path = home.data_dir() / kSpillFileName;
    ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path());
    // Replayed by start-up (the file stays), after the signals are turned
    // into exit requests.
    ASSERT_TRUE(eventually([&] { return agent.output().find("replaying spill") != std::string::npos; }))
        << agent.output();
    agent.send_signal(sig);
    const auto ended = agent.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << agent.output();
    EXPECT_EQ(ended->exit_status, 0) << agent.output();
    auto spill = parse_spill(read_file(spill_path));
    ASSERT_TRUE(spill) << agent.output();
    EXPECT_EQ(spill->segments.size(), 3u);
    EXPECT_EQ(spill->ai_sessions.size(), 1u);
    auto saved = parse_config(read_file(home.data_dir() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->listener_key.size(), 52u);
    EXPECT_NE(agent.output().find("replaying spill: 3 segments / 1 sessions from a previous run"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
