// The local model-server probe against a stand-in server on an ephemeral port.
#include "probes/ollama.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/stand_in_service.h"

namespace vantrel {
namespace {

using testing::Reply;
using testing::StandInService;
using namespace std::chrono_literals;

const char* const kTwoModels = R"({"models":[{"name":"llama3:8b","size":1},{"name":"qwen2:7b"}]})";

std::shared_ptr<OllamaModels> models_on(int port, std::chrono::milliseconds interval = 20ms) {
  OllamaSettings settings;
  settings.port = static_cast<uint16_t>(port);
  settings.poll_interval = interval;
  // Roomier than the program's 20 ms and 40 ms, for a busy test machine.
  settings.connect_limit = 500ms;
  settings.request_limit = 300ms;
  return std::make_shared<OllamaModels>(settings);
}

// Stops the test's poller whatever the test's outcome.
struct StopAtEnd {
  std::shared_ptr<OllamaModels> models;
  ~StopAtEnd() { models->stop(); }
};

std::vector<std::string> ids_of(const std::vector<SessionObservation>& list) {
  std::vector<std::string> ids;
  for (const auto& obs : list) ids.push_back(obs.external_id);
  return ids;
}

// A port on which nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

TEST(OllamaReply, ModelsWithAStringNameOnly) {
  const auto two = ollama_models_from_reply(kTwoModels);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].external_id, "ollama-llama3:8b");
  EXPECT_EQ((*two)[0].model, "llama3:8b");
  EXPECT_EQ((*two)[0].tool, "ollama");
  EXPECT_EQ((*two)[0].source, "probe");
  EXPECT_EQ((*two)[0].state, SessionState::Running);
  EXPECT_FALSE((*two)[0].working);
  EXPECT_EQ((*two)[1].external_id, "ollama-qwen2:7b");

  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {R"({"models":[{"size":1},{"name":3},"x",{"name":"ok"}]})", 1},
      {R"({"models":[]})", 0},
      {R"({"models":{}})", 0},
      {R"({"other":[]})", 0},
      {R"([1,2])", 0},
      {"not json", std::nullopt},
      {R"({"models":[]} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, count] : cases) {
    const auto list = ollama_models_from_reply(body);
    ASSERT_EQ(list.has_value(), count.has_value()) << body;
    if (list) {
      EXPECT_EQ(list->size(), *count) << body;
    }
  }
}

TEST(OllamaProbe, NoServerNoPoller) {
  auto models = models_on(closed_port());
  StopAtEnd stop{models};
  auto probe = make_ollama_probe(models);
  EXPECT_EQ(probe->name(), "ollama");
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());
  EXPECT_FALSE(models->start_ran());
}

TEST(OllamaProbe, PollsAndKeepsTheLastGoodAnswer) {
  StandInService server;
  auto models = models_on(server.port());
  StopAtEnd stop{models};
  server.then("GET", "/api/ps", Reply{200, kTwoModels});
  server.then("GET", "/api/ps", Reply{500, R"({"models":[]})"});
  server.then("GET", "/api/ps", Reply{200, "<html>not json</html>", "text/html"});
  server.then("GET", "/api/ps", Reply{200, R"({"models":[]})", "application/json", {}, 1000ms});  // too slow
  server.then("GET", "/api/ps", Reply{302, "", "text/plain", {{"Location", "/api/elsewhere"}}});
  server.then("GET", "/api/ps", Reply{404, R"({"models":[]})"});
  server.always("GET", "/api/elsewhere", Reply{200, R"({"models":[]})"});
  server.always("GET", "/api/ps", Reply{200, R"({"models":[]})"});

  auto probe = make_ollama_probe(models);
  ASSERT_TRUE(probe->available());
  // The answer to request n is applied before request n+1 goes out.
  ASSERT_TRUE(server.wait_for_requests(6, "/api/ps"));
  EXPECT_EQ(ids_of(probe->scan()), (std::vector<std::string>{"ollama-llama3:8b", "ollama-qwen2:7b"}));
  EXPECT_TRUE(server.requests_to("/api/elsewhere").empty());

  ASSERT_TRUE(server.wait_for_requests(8, "/api/ps"));
  EXPECT_TRUE(probe->scan().empty());  // an empty answer empties the list at once

  const auto request = server.requests_to("/api/ps").front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_FALSE(request.has_header("x-vantrel-client"));
}

TEST(OllamaProbe, AnOversizedAnswerIsNotTaken) {
  StandInService server;
  auto models = models_on(server.port());
  StopAtEnd stop{models};
  server.then("GET", "/api/ps", Reply{200, kTwoModels});
  server.always("GET", "/api/ps",
                Reply{200, R"({"models":[{"name":"big","pad":")" + std::string(2'000'000, 'a') + "\"}]}"});
  auto probe = make_ollama_probe(models);
  ASSERT_TRUE(probe->available());
  ASSERT_TRUE(server.wait_for_requests(3, "/api/ps"));
  EXPECT_EQ(ids_of(probe->scan()), (std::vector<std::string>{"ollama-llama3:8b", "ollama-qwen2:7b"}));
}

TEST(OllamaProbe, ModelsOutliveTheServerUntilTheNextCheck) {
  auto server = std::make_unique<StandInService>();
  server->always("GET", "/api/ps", Reply{200, kTwoModels});
  auto models = models_on(server->port());
  StopAtEnd stop{models};
  auto probe = make_ollama_probe(models);
  EXPECT_TRUE(probe->scan().empty());  // scan starts the poller too
  ASSERT_TRUE(server->wait_for_requests(2, "/api/ps"));
  server.reset();
  EXPECT_EQ(probe->scan().size(), 2u);
  EXPECT_FALSE(probe->available());
  EXPECT_EQ(probe->scan().size(), 2u);
}

TEST(OllamaProbe, OnePollerHoweverOftenItIsAsked) {
  StandInService server;
  server.always("GET", "/api/ps", Reply{200, kTwoModels});
  auto models = models_on(server.port(), 10s);
  StopAtEnd stop{models};
  const int before = threads_named("vantrel-ollama");
  auto probe = make_ollama_probe(models);
  auto second = make_ollama_probe(models);
  // Few connections: the stand-in's listen queue is short.
  EXPECT_TRUE(probe->available());
  probe->scan();
  second->scan();
  for (int i = 0; i < 20; ++i) models->start_once(models);
  ASSERT_TRUE(server.wait_for_requests(1, "/api/ps"));
  EXPECT_EQ(threads_named("vantrel-ollama"), before + 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests_to("/api/ps").size(), 1u);  // the next one waits out the interval
}

TEST(OllamaProbe, PortSettingTakesOnlyAPortNumber) {
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {"1", 1},           {"47999", 47999},
      {"65535", 65535},        {"65536", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt},
      {" 80", std::nullopt},   {"80x", std::nullopt},   {"99999999999999999999", std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(ollama_port_setting(text), port) << (text ? text : "(unset)");
}

TEST(OllamaProbe, TheProgramUsesPort11434Every30Seconds) {
  const auto models = process_ollama_models();
  EXPECT_EQ(models, process_ollama_models());
  EXPECT_EQ(models->settings().port, 11434);
  EXPECT_EQ(models->settings().poll_interval, 30s);
  EXPECT_EQ(models->settings().connect_limit, 20ms);
  EXPECT_EQ(models->settings().request_limit, 40ms);
}

}  // namespace
}  // namespace vantrel
