// AI-session upload against the stand-in service: chunks, outcomes, what
// stays in the buffer, rejected-chunk files and the log lines.
#include "headless/upload.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "build_settings.h"
#include "child_process.h"
#include "core/api_client.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/spill.h"
#include "core/strict_json.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;

constexpr int64_t kNowSecs = 1'772'443'800;

AiSessionOut record(size_t n) {
  AiSessionOut r;
  r.tool = "claude-code";
  r.start = "2026-03-02T09:30:00+00:00";
  r.end = "2026-03-02T09:40:00+00:00";
  r.working_sec = n;
  r.source = "probe";
  r.external_id = "s" + std::to_string(n) + "-r1772443800";
  return r;
}

AiSessionBuffer records(size_t count) {
  AiSessionBuffer buffer;
  for (size_t i = 0; i < count; ++i) buffer.push_back(record(i));
  return buffer;
}

// The externalIds of one request body's "aiSessions", checked for the body's
// exact shape on the way.
std::vector<std::string> ids_in(const std::string& body) {
  auto value = parse_json_strict(body);
  EXPECT_TRUE(value.has_value());
  std::vector<std::string> ids;
  if (!value) return ids;
  EXPECT_EQ(value->begin().key(), "segments");
  EXPECT_EQ((*value)["segments"], ojson::array());
  for (const auto& r : (*value)["aiSessions"]) ids.push_back(r["externalId"].get<std::string>());
  return ids;
}

std::vector<std::string> rejected_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("rejected-", 0) == 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.server_url = service_.url() + "/";
    config_.device_token = "tok";
    update_required_flag().store(false);
  }
  void TearDown() override { update_required_flag().store(false); }

  int upload(AiSessionBuffer& buffer) { return upload_ai_sessions_with(config_, buffer, upload_client(), clock_); }
  void reply(int status) { service_.then("POST", "/api/ingest", Reply{status, "{}"}); }
  std::string log() const { return testing::read_file(home_.data_dir() / "agent.log"); }

  TempHome home_;
  StandInService service_;
  Config config_ = default_config();
  ManualClock clock_{kNowSecs * 1'000'000'000, 0};
};

TEST_F(Upload, ChunksOf1000InBufferOrder) {
  AiSessionBuffer buffer = records(2500);
  EXPECT_EQ(upload(buffer), kUploadDone);
  EXPECT_TRUE(buffer.empty());
  const auto requests = service_.requests_to("/api/ingest");
  ASSERT_EQ(requests.size(), 3u);
  const size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    const auto ids = ids_in(requests[i].body);
    ASSERT_EQ(ids.size(), sizes[i]);
    EXPECT_EQ(ids.front(), record(i * 1000).external_id);
    EXPECT_EQ(requests[i].target, "/api/ingest");
    EXPECT_EQ(requests[i].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[i].header("content-type"), "application/json");
    EXPECT_EQ(requests[i].header("x-vantrel-client"), client_id_value());
  }
  // Records go in their wire form.
  EXPECT_EQ(requests[2].body.substr(0, 40), R"({"segments":[],"aiSessions":[{"tool":"cl)");
}

TEST_F(Upload, EmptyBufferSendsNothing) {
  AiSessionBuffer buffer;
  EXPECT_EQ(upload_ai_sessions(config_, buffer), kUploadDone);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, TransientFailureOnTheSecondChunkKeepsTheRest) {
  reply(200);
  reply(503);
  AiSessionBuffer buffer = records(2500);
  EXPECT_EQ(upload(buffer), kUploadRetryLater);
  ASSERT_EQ(buffer.size(), 1500u);
  EXPECT_EQ(buffer.front(), record(1000));
  EXPECT_EQ(buffer.back(), record(2499));
  EXPECT_EQ(service_.requests_to("/api/ingest").size(), 2u);
  EXPECT_NE(log().find("upload incomplete, 1500 session(s) kept for retry: Retryable(\"ingest returned 503\")"),
            std::string::npos)
      << log();
}

TEST_F(Upload, RejectedChunkIsDumpedAndDropped) {
  reply(422);
  reply(200);
  AiSessionBuffer buffer = records(2000);
  EXPECT_EQ(upload(buffer), kUploadDone);
  EXPECT_TRUE(buffer.empty());
  const auto files = rejected_files(home_.data_dir());
  ASSERT_EQ(files, std::vector<std::string>{"rejected-1772443800-422.json"});
  const std::string text = testing::read_file(home_.data_dir() / files[0]);
  EXPECT_EQ(text.substr(0, 44), R"({"status":422,"segments":[],"aiSessions":[{")");
  auto dump = parse_json_strict(text);
  ASSERT_TRUE(dump.has_value());
  ASSERT_EQ((*dump)["aiSessions"].size(), 1000u);
  EXPECT_EQ((*dump)["aiSessions"][0]["externalId"], record(0).external_id);
  EXPECT_EQ((*dump)["aiSessions"][999]["externalId"], record(999).external_id);
  EXPECT_EQ(fs::status(home_.data_dir() / files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(log().find("server rejected a chunk with 422: 0 segments / 1000 sessions dumped to rejected file"),
            std::string::npos)
      << log();
}

TEST_F(Upload, RejectedThenRetryableDropsTheHandledPrefix) {
  reply(400);
  reply(429);
  AiSessionBuffer buffer = records(2500);
  EXPECT_EQ(upload(buffer), kUploadRetryLater);
  ASSERT_EQ(buffer.size(), 1500u);
  EXPECT_EQ(buffer.front(), record(1000));
  EXPECT_EQ(rejected_files(home_.data_dir()).size(), 1u);
}

TEST_F(Upload, AuthFailureMidWayKeepsEverything) {
  reply(200);
  reply(401);
  AiSessionBuffer buffer = records(2500);
  const AiSessionBuffer before = buffer;
  EXPECT_EQ(upload(buffer), kUploadAuthFailed);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(service_.requests_to("/api/ingest").size(), 2u);
  EXPECT_NE(log().find("device token rejected (401) — uploads paused; re-pair with `vantrel-agent pair`"),
            std::string::npos);
}

TEST_F(Upload, UnsendableTokenSendsNothingAndSaysSo) {
  // A control character in the stored token: nothing may go out, and the
  // log must not claim the service refused it.
  config_.device_token = "tok\x01en";
  AiSessionBuffer buffer = records(3);
  const AiSessionBuffer before = buffer;
  EXPECT_EQ(upload(buffer), kUploadAuthFailed);
  EXPECT_EQ(buffer, before);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_NE(log().find("upload failed (device token can't be sent) — uploads paused; re-pair with `vantrel-agent pair`"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("401"), std::string::npos) << log();
}

TEST_F(Upload, StatusTable) {
  struct Case {
    int status;
    int summary;
    bool dumped;
  };
  const Case cases[] = {
      {200, kUploadDone, false}, {204, kUploadDone, false},       {400, kUploadDone, true},
      {404, kUploadDone, true},  {422, kUploadDone, true},        {408, kUploadRetryLater, false},
      {429, kUploadRetryLater, false}, {302, kUploadRetryLater, false}, {500, kUploadRetryLater, false},
      {503, kUploadRetryLater, false}, {401, kUploadAuthFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t files_before = rejected_files(home_.data_dir()).size();
    reply(c.status);
    AiSessionBuffer buffer = records(3);
    EXPECT_EQ(upload(buffer), c.summary);
    EXPECT_EQ(buffer.size(), c.summary == kUploadDone ? 0u : 3u);
    const size_t files_after = rejected_files(home_.data_dir()).size();
    EXPECT_EQ(files_after, std::min<size_t>(5, files_before + (c.dumped ? 1 : 0)));
    clock_.advance_ns(1'000'000'000);  // a new file name for each dump
  }
}

TEST_F(Upload, AtMostFourOlderRejectedFilesAreKept) {
  for (const char* old : {"rejected-100-400.json", "rejected-200-400.json", "rejected-300-422.json",
                          "rejected-400-404.json", "rejected-500-400.json", "rejected-600-400.json"})
    home_.write(fs::path("Library/Application Support/vantrel") / old, "{}");
  reply(422);
  AiSessionBuffer buffer = records(1);
  EXPECT_EQ(upload(buffer), kUploadDone);
  EXPECT_EQ(rejected_files(home_.data_dir()),
            (std::vector<std::string>{"rejected-1772443800-422.json", "rejected-300-422.json",
                                      "rejected-400-404.json", "rejected-500-400.json", "rejected-600-400.json"}));
}

TEST_F(Upload, UpdateHeaderOnAnyStatus) {
  for (int status : {401, 500}) {
    update_required_flag().store(false);
    Reply r{status, ""};
    r.headers.emplace("x-vantrel-update", "required");
    service_.then("POST", "/api/ingest", r);
    AiSessionBuffer buffer = records(1);
    upload(buffer);
    EXPECT_TRUE(update_required_flag().load()) << status;
  }
}

TEST_F(Upload, ConnectionAndClientFailuresAreRetryable) {
  AiSessionBuffer buffer = records(1200);
  const int summary =
      upload_ai_sessions_with(config_, buffer, Result<const HttpClient*>(fail("no TLS backend")), clock_);
  EXPECT_EQ(summary, kUploadRetryLater);
  EXPECT_EQ(buffer.size(), 1200u);
  EXPECT_NE(log().find("upload incomplete, 1200 session(s) kept for retry: Retryable(\"no TLS backend\")"),
            std::string::npos);

  std::string closed_url;
  {
    StandInService gone;
    closed_url = gone.url();
  }
  config_.server_url = closed_url;
  EXPECT_EQ(upload(buffer), kUploadRetryLater);
  EXPECT_EQ(buffer.size(), 1200u);
}

TEST_F(Upload, TokenThatCantBeSentIsRefusedWithoutSending) {
  config_.device_token = "tok\r\nx-evil: 1";
  AiSessionBuffer buffer = records(2);
  EXPECT_EQ(upload(buffer), kUploadAuthFailed);
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST(UploadOutcomeText, DebugForms) {
  EXPECT_EQ((UploadOutcome{UploadOutcome::Retryable{"ingest returned 503"}}).debug_text(),
            "Retryable(\"ingest returned 503\")");
  EXPECT_EQ((UploadOutcome{UploadOutcome::Retryable{"say \"hi\"\\\n\t\x01"}}).debug_text(),
            "Retryable(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")");
  EXPECT_EQ((UploadOutcome{UploadOutcome::AuthFailed{}}).debug_text(), "AuthFailed");
  EXPECT_EQ((UploadOutcome{UploadOutcome::Rejected{422}}).debug_text(), "Rejected(422)");
}

// ---- the built program under "run" against the stand-in service ----

// A paired machine whose tracking a server "pause" switched off, with 2500
// AI sessions left unsent by the previous run.
void write_paused_home(const TempHome& home) {
  Config config = default_config();
  config.server_url = build::kServiceUrl;
  config.device_token = "dev-tok";
  config.tracking = false;
  config.pause = Pause{"manual", std::nullopt, kNowSecs};
  save_config(serialize_config(config));
  std::vector<AiSessionOut> unsent;
  for (const auto& r : records(2500)) unsent.push_back(r);
  auto render = spill_buffers(std::vector<Segment>{}, unsent);
  ASSERT_TRUE(render && *render);
  home.write("Library/Application Support/vantrel/pending-upload.json", **render);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(RunAgainstService, BeatsWhilePausedUploadsInChunksAndDumpsA422) {
  TempHome home;
  write_paused_home(home);
  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[{"id":"r1","kind":"resume"}]})"});
  service.then("POST", "/api/ingest", Reply{200, "{}"});
  service.then("POST", "/api/ingest", Reply{422, "{}"});
  service.always("POST", "/api/ingest", Reply{200, "{}"});

  testing::HeadlessProcess child({"run"}, home.path());
  ASSERT_TRUE(service.wait_for_requests(3, "/api/ingest", std::chrono::seconds(15)));
  // The "resume" of the first beat is saved in the same tick.
  ASSERT_TRUE(wait_until([&] {
    auto stored = parse_config(testing::read_file(home.data_dir() / "config.json"));
    return stored && stored->tracking && !stored->pause;
  }));
  child.send_signal(SIGTERM);
  auto result = child.wait(std::chrono::seconds(15));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_status, 0) << result->err;

  // While paused, the first tick still beat, so the resume could arrive.
  const auto beats = service.requests_to("/api/desktop/heartbeat");
  ASSERT_GE(beats.size(), 1u);
  EXPECT_EQ(beats[0].body, R"({"state":"off","until":null,"app":null,"title":null,"done":[]})");
  EXPECT_EQ(beats[0].header("authorization"), "Bearer dev-tok");
  EXPECT_EQ(beats[0].header("x-vantrel-client"), "agent/0.3.4");

  const auto ingests = service.requests_to("/api/ingest");
  ASSERT_EQ(ingests.size(), 3u);
  EXPECT_EQ(ids_in(ingests[0].body).size(), 1000u);
  EXPECT_EQ(ids_in(ingests[1].body).size(), 1000u);
  EXPECT_EQ(ids_in(ingests[2].body).size(), 500u);
  EXPECT_EQ(ingests[0].header("x-vantrel-client"), "agent/0.3.4");

  const auto files = rejected_files(home.data_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 9), "-422.json");
  auto dump = parse_json_strict(testing::read_file(home.data_dir() / files[0]));
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ((*dump)["status"], 422);
  EXPECT_EQ((*dump)["aiSessions"].size(), 1000u);
  EXPECT_EQ((*dump)["aiSessions"][0]["externalId"], record(1000).external_id);
  EXPECT_NE(result->err.find("server rejected a chunk with 422: 0 segments / 1000 sessions dumped to rejected file"),
            std::string::npos)
      << result->err;
  // Everything went: nothing is left to spill.
  auto spill = parse_spill(testing::read_file(home.data_dir() / "pending-upload.json"));
  EXPECT_TRUE(!spill || spill->ai_sessions.empty());
}

TEST(RunAgainstService, A401ParksUploadsAndKeepsEveryRecord) {
  TempHome home;
  write_paused_home(home);
  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[]})"});
  service.then("POST", "/api/ingest", Reply{200, "{}"});
  service.always("POST", "/api/ingest", Reply{401, "{}"});

  testing::HeadlessProcess child({"run"}, home.path());
  ASSERT_TRUE(wait_until([&] {
    return testing::read_file(home.data_dir() / "agent.log").find("device token rejected (401)") != std::string::npos;
  }));
  child.send_signal(SIGTERM);
  auto result = child.wait(std::chrono::seconds(15));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_status, 0) << result->err;
  EXPECT_NE(result->err.find("device token rejected (401) — uploads paused; re-pair with `vantrel-agent pair`"),
            std::string::npos);
  // No last upload on the way out while uploads are parked.
  EXPECT_EQ(service.requests_to("/api/ingest").size(), 2u);
  auto spill = parse_spill(testing::read_file(home.data_dir() / "pending-upload.json"));
  ASSERT_TRUE(spill.has_value());
  EXPECT_EQ(spill->ai_sessions.size(), 2500u);
}

}  // namespace
}  // namespace vantrel
