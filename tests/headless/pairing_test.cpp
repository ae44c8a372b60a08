// Pairing by one-time code against the stand-in service.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "headless/pairing.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::StandInService;
using testing::TempHome;

constexpr const char* kClaim = "/api/devices/claim";

struct PairRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::chrono::milliseconds> sleeps;
};

PairRun pair(const std::optional<std::string>& url, int max_polls = 450) {
  PairRun run;
  PairOptions options;
  options.max_polls = max_polls;
  options.sleep = [&run](std::chrono::milliseconds d) { run.sleeps.push_back(d); };
  std::ostringstream out, err;
  run.status = pair_device(url, out, err, options);
  run.out = out.str();
  run.err = err.str();
  return run;
}

Config stored_config(const TempHome& home) {
  auto parsed = parse_config(testing::read_file(home.data_dir() / "config.json"));
  return parsed ? *parsed : Config{};
}

Reply json_reply(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

TEST(Pairing, ClaimsPollsAndStoresTheToken) {
  TempHome home;
  StandInService service;
  service.then("POST", kClaim, json_reply(200, "{}"));                       // the claim
  service.then("POST", kClaim, json_reply(200, R"({"status":"pending"})"));  // poll 1
  service.then("POST", kClaim, json_reply(200, "not json"));                 // poll 2
  service.then("POST", kClaim, json_reply(200, R"({"status":"ready","token":7})"));  // poll 3
  service.then("POST", kClaim, json_reply(500, R"({"status":"ready","token":"dev_tok-1","x":1})"));
  setenv("HOSTNAME", "  build-box  ", 1);

  auto run = pair(service.url() + "/");
  unsetenv("HOSTNAME");
  ASSERT_EQ(run.status, 0) << run.err;

  auto requests = service.requests_to(kClaim);
  ASSERT_EQ(requests.size(), 5u);
  const auto claim = nlohmann::ordered_json::parse(requests[0].body);
  ASSERT_EQ(claim.size(), 3u);
  const std::string code = claim["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
  EXPECT_EQ(requests[0].body, R"({"code":")" + code + R"(","name":"build-box","os":"linux"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  for (const auto& r : requests) {
    EXPECT_FALSE(r.has_header("x-vantrel-client"));
    EXPECT_FALSE(r.has_header("authorization"));
  }
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, R"({"code":")" + code + R"("})");

  // A 2 s wait before every poll, none before the claim.
  EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(2000)));

  const std::string base = service.url();
  EXPECT_EQ(run.out,
            "Open this URL in your OWN browser to connect this server (there's no browser here):\n\n"
            "  " + base + "/connect-device?code=" + code + "\n\n"
            "Waiting for approval (up to 15 minutes)...\n"
            "Paired. Run `vantrel-agent run`, or enable the systemd service, to start tracking.\n");
  EXPECT_EQ(run.err, "");

  const Config stored = stored_config(home);
  EXPECT_EQ(stored.server_url, base);  // without the trailing "/"
  EXPECT_EQ(stored.device_token, "dev_tok-1");
  EXPECT_TRUE(stored.tracking);
}

TEST(Pairing, TokenThatCannotBeSavedIsAFailure) {
  TempHome home;
  // A folder where the private write puts its temporary file: every save fails.
  std::filesystem::create_directories(home.data_dir() / "config.json.tmp");
  StandInService service;
  service.then("POST", kClaim, json_reply(200, "{}"));
  service.then("POST", kClaim, json_reply(200, R"({"status":"ready","token":"dev_tok-1"})"));
  auto run = pair(service.url());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("Paired."), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("error: approved, but the device token could not be saved to " +
                         (home.data_dir() / "config.json").string()),
            std::string::npos)
      << run.err;
}

TEST(Pairing, ExpiredCodeEndsAtOnce) {
  TempHome home;
  StandInService service;
  service.then("POST", kClaim, json_reply(201, "{}"));
  service.then("POST", kClaim, json_reply(404, R"({"status":"ready","token":"t"})"));
  auto run = pair(service.url());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: pairing code expired or was already used — run `vantrel-agent pair` again.\n");
  EXPECT_EQ(service.requests_to(kClaim).size(), 2u);
  EXPECT_EQ(stored_config(home).device_token, "");
}

TEST(Pairing, ClaimRefusedOrUnreachable) {
  TempHome home;
  StandInService service;
  service.always("POST", kClaim, json_reply(503, "{}"));
  auto refused = pair(service.url());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("error: couldn't reach " + service.url() + ": ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("503"), std::string::npos) << refused.err;
  EXPECT_EQ(service.requests_to(kClaim).size(), 1u);

  const std::string closed_port = "http://127.0.0.1:1";
  auto unreachable = pair(closed_port);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err.rfind("error: couldn't reach " + closed_port + ": ", 0), 0u) << unreachable.err;
}

// A token that could not be sent in a header later is refused like a
// missing one: polling goes on.
TEST(Pairing, HostileTokensAreRefused) {
  TempHome home;
  StandInService service;
  service.then("POST", kClaim, json_reply(200, "{}"));
  for (const char* token : {R"("")", R"("tok\r\nx-evil: 1")", R"("tok en")", R"("t\u00e9")", R"("tab\tbed")"})
    service.then("POST", kClaim, json_reply(200, std::string(R"({"status":"ready","token":)") + token + "}"));
  service.always("POST", kClaim, json_reply(200, R"({"status":"pending"})"));

  auto run = pair(service.url(), /*max_polls=*/7);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: pairing timed out after 15 minutes — run `vantrel-agent pair` again.\n");
  EXPECT_EQ(service.requests_to(kClaim).size(), 8u);
  EXPECT_EQ(stored_config(home).device_token, "");
}

TEST(Pairing, NeverApprovedEndsAfter450Polls) {
  TempHome home;
  StandInService service;
  service.then("POST", kClaim, json_reply(200, "{}"));
  service.always("POST", kClaim, json_reply(202, R"({"status":"pending"})"));
  auto run = pair(service.url());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: pairing timed out after 15 minutes — run `vantrel-agent pair` again.\n");
  EXPECT_EQ(service.requests_to(kClaim).size(), 451u);
  EXPECT_EQ(run.sleeps.size(), 450u);
}

TEST(Pairing, AlreadyPairedOrBadUrl) {
  TempHome home;
  Config paired = default_config();
  paired.server_url = "https://stored.example";
  paired.device_token = "tok";
  save_config(serialize_config(paired));
  StandInService service;

  auto again = pair(std::string("https://other.example/"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "Already paired to https://other.example — run `vantrel-agent run` to start tracking.\n"
            "(To re-pair, remove the device_token from the config file and run `pair` again.)\n");
  auto stored = pair(std::nullopt);
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.out.rfind("Already paired to https://stored.example — ", 0), 0u) << stored.out;

  auto plain_http = pair(std::string("http://example.com"));
  EXPECT_EQ(plain_http.status, 1);
  EXPECT_EQ(plain_http.err,
            "error: Server URL must use https:// — your device token would otherwise travel unencrypted.\n");
  auto empty = pair(std::string(""));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "error: Server URL must start with https://\n");

  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(stored_config(home).server_url, "https://stored.example");
}

TEST(Pairing, MachineName) {
  testing::TempDir dir;
  const auto file = dir.path() / "hostname";
  const auto missing = dir.path() / "missing";
  EXPECT_EQ(machine_name_from(std::string(" box-1\n"), missing), "box-1");
  EXPECT_EQ(machine_name_from(std::string("  "), missing), "This server");
  EXPECT_EQ(machine_name_from(std::nullopt, missing), "This server");
  EXPECT_EQ(machine_name_from(std::string("\xff\xfe"), missing), "This server");
  std::ofstream(file) << "  from-file\n";
  EXPECT_EQ(machine_name_from(std::string(" "), file), "from-file");
  EXPECT_EQ(machine_name_from(std::nullopt, file), "from-file");
  std::ofstream(file) << " \n";
  EXPECT_EQ(machine_name_from(std::nullopt, file), "This server");
}

}  // namespace
}  // namespace vantrel
