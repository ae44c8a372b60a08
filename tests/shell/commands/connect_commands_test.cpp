// Sign-in by browser through the page command: the code, the worker it
// starts against the stand-in service, the page it opens and the state the
// pages poll. The connect worker claims on the built-in service URL here
// (every stored server on this machine stands for it), so these tests take
// the stand-in's fixed port in turn.
#include "shell/commands/connect_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "build_settings.h"
#include "core/data_dir.h"
#include "shell/fake/fake_shell.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;

constexpr const char* kClaimPath = "/api/devices/claim";

class StartConnectTest : public ::testing::Test {
 protected:
  StartConnectTest() {
    Config config = default_config();
    config.server_url = "http://localhost:9///";
    state_.config = std::make_shared<SharedConfig>(config);
    state_.connect_state = std::make_shared<SharedText>("idle");
    state_.connect_attempt = std::make_shared<std::atomic<uint64_t>>(0);
    state_.auth_failed = std::make_shared<SharedFlag>(true);
    options_.worker.poll_interval = std::chrono::milliseconds(500);
    options_.worker.name_sources = DeviceNameSources{};
  }

  std::string connect_state() { return *state_.connect_state->lock(); }
  std::string log() { return read_file(data_file("agent.log")); }
  static std::string code_of(const RecordedRequest& request) {
    return ojson::parse(request.body, nullptr, false).value("code", "");
  }

  TempHome home_;
  FakeShell shell_;
  AppState state_;
  StartConnectOptions options_;
};

// The code is all that tells the two sign-ins apart: only the newest one's
// approval may sign the computer in.
TEST_F(StartConnectTest, EachCallOpensItsOwnCodeAndOnlyTheNewestCanSignIn) {
  std::mutex mutex;
  std::vector<std::string> claimed;
  StandInService service(StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), StandInService::kBuiltInPort);
  service.handle("POST", kClaimPath, [&](const RecordedRequest& request) {
    // The first request of each code registers it; every code the service
    // has seen before is approved at once.
    const std::string code = code_of(request);
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(claimed.begin(), claimed.end(), code) == claimed.end()) {
      claimed.push_back(code);
      return Reply{201, "{}"};
    }
    return Reply{200, R"({"status":"ready","token":"token-for-)" + code + "\"}"};
  });

  ASSERT_TRUE(start_connect(state_, shell_.handle(), options_));
  EXPECT_EQ(connect_state(), "waiting");
  ASSERT_TRUE(start_connect(state_, shell_.handle(), options_));
  EXPECT_EQ(state_.connect_attempt->load(), 2u);

  const std::vector<std::string> opened = shell_.opened_urls();
  ASSERT_EQ(opened.size(), 2u);
  const std::string base = std::regex_replace(build::kServiceUrl, std::regex(R"([.?+*()\[\]])"), R"(\$&)");
  const std::regex page(base + R"(/connect-device\?code=([0-9a-f]{32}))");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(opened[0], first, page)) << opened[0];
  ASSERT_TRUE(std::regex_match(opened[1], second, page)) << opened[1];
  EXPECT_NE(first[1], second[1]);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(claimed, (std::vector<std::string>{first[1], second[1]}))
        << "each page shows the code its worker claimed";
  }

  for (int i = 0; i < 100 && connect_state() != "done"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(connect_state(), "done");
  EXPECT_EQ(state_.config->lock()->device_token, "token-for-" + std::string(second[1]));
  EXPECT_FALSE(state_.auth_failed->load());
  size_t first_code_requests = 0;
  for (const RecordedRequest& request : service.requests_to(kClaimPath))
    first_code_requests += code_of(request) == first[1];
  EXPECT_EQ(first_code_requests, 1u) << "the first worker stops before its first poll";
}

TEST_F(StartConnectTest, RefusedClaimRejectsWithTheWorkersTextAndOpensNothing) {
  StandInService service(StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), StandInService::kBuiltInPort);
  service.always("POST", kClaimPath, Reply{404, "{}"});

  Result<ojson> result = start_connect(state_, shell_.handle(), options_);
  ASSERT_FALSE(result);
  const std::string expected = std::string("HTTP status client error (404 Not Found) for url (") + build::kServiceUrl +
                               kClaimPath + ")";
  EXPECT_EQ(result.error(), expected);
  EXPECT_NE(log().find("connect: couldn't open a sign-in request (" + expected + ")"), std::string::npos) << log();
  EXPECT_EQ(connect_state(), "idle");
  EXPECT_TRUE(shell_.opened_urls().empty());
  EXPECT_EQ(state_.connect_attempt->load(), 1u);
}

TEST_F(StartConnectTest, FailingRandomSourceStartsNothing) {
  options_.random_bytes = [](size_t) -> Result<std::vector<uint8_t>> { return fail("Function not implemented"); };
  Result<ojson> result = start_connect(state_, shell_.handle(), options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Function not implemented");
  EXPECT_EQ(state_.connect_attempt->load(), 0u);
  EXPECT_EQ(connect_state(), "idle");
  EXPECT_TRUE(shell_.opened_urls().empty());
  EXPECT_EQ(log(), "");
}

// The browser can't be started (none installed, or no handler for web
// pages): the answer gives the page's address to open elsewhere, and the
// sign-in goes on as if the page had opened.
TEST_F(StartConnectTest, APageThatDoesNotOpenAnswersItsAddressAndTheSignInGoesOn) {
  StandInService service(StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), StandInService::kBuiltInPort);
  std::mutex mutex;
  std::vector<std::string> seen;
  service.handle("POST", kClaimPath, [&](const RecordedRequest& request) {
    const std::string code = code_of(request);
    std::lock_guard<std::mutex> lock(mutex);
    const bool known = std::find(seen.begin(), seen.end(), code) != seen.end();
    seen.push_back(code);
    return known ? Reply{200, R"({"status":"ready","token":"token-for-)" + code + "\"}"} : Reply{201, "{}"};
  });

  shell_.fail_opening_urls("can't open the page: Operation not supported");
  Result<ojson> result = start_connect(state_, shell_.handle(), options_);
  ASSERT_TRUE(result) << result.error();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    code = seen[0];
  }
  EXPECT_EQ(dump_json(*result), R"({"opened":false,"url":")" + std::string(build::kServiceUrl) +
                                    "/connect-device?code=" + code + "\"}");
  EXPECT_NE(log().find("connect: couldn't open the sign-in page (can't open the page: Operation not supported)"),
            std::string::npos)
      << log();
  for (int i = 0; i < 100 && connect_state() != "done"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(connect_state(), "done");
  EXPECT_EQ(state_.config->lock()->device_token, "token-for-" + code);
}

// While the service takes the claim, the state may move on: the worker got
// further than expected, or the user signed out (which counts a new
// attempt). "waiting" must not hide either.
TEST_F(StartConnectTest, WaitingNeverOverwritesWhatHappenedDuringTheClaim) {
  // Only the claims reach the service while this test runs.
  options_.worker.poll_interval = std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string state_after;
  };
  const std::vector<Case> cases = {
      {"the state moved on", [&] { *state_.connect_state->lock() = "expired"; }, "expired"},
      {"a newer attempt began", [&] { state_.connect_attempt->fetch_add(1); }, "idle"},
  };
  StandInService service(StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), StandInService::kBuiltInPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *state_.connect_state->lock() = "idle";
    service.handle("POST", kClaimPath, [&](const RecordedRequest&) {
      c.meanwhile();
      return Reply{201, "{}"};
    });
    ASSERT_TRUE(start_connect(state_, shell_.handle(), options_));
    EXPECT_EQ(connect_state(), c.state_after);
  }
}

TEST(ConnectCode, BytesBecomeTwoLowercaseDigitsEachInOrder) {
  TempHome home;
  FakeShell shell;
  AppState state;
  state.config = std::make_shared<SharedConfig>(default_config());
  state.connect_state = std::make_shared<SharedText>("idle");
  state.connect_attempt = std::make_shared<std::atomic<uint64_t>>(0);
  state.auth_failed = std::make_shared<SharedFlag>(false);
  StandInService service(StandInService::kBuiltInPort);
  ASSERT_EQ(service.port(), StandInService::kBuiltInPort);
  service.always("POST", kClaimPath, Reply{200, "{}"});
  StartConnectOptions options;
  options.worker.poll_interval = std::chrono::seconds(60);
  options.random_bytes = [](size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 17);  // 0x00, 0x11, … 0xff
    bytes[1] = 0x0a;
    return Result<std::vector<uint8_t>>(bytes);
  };
  ASSERT_TRUE(start_connect(state, shell.handle(), options));
  ASSERT_EQ(shell.opened_urls().size(), 1u);
  EXPECT_EQ(shell.opened_urls()[0],
            std::string(build::kServiceUrl) + "/connect-device?code=000a2233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace vantrel
