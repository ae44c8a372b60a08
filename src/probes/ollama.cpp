#include "probes/ollama.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/http_client.h"
#include "probes/workspace_path.h"

namespace vantrel {
namespace {

constexpr size_t kMaxReplyBytes = 1'048'576;

class OllamaProbe final : public Probe {
 public:
  explicit OllamaProbe(std::shared_ptr<OllamaModels> models) : models_(std::move(models)) {}

  std::string name() const override { return "ollama"; }

  bool available() override {
    if (!port_open()) return false;
    start_if_open();
    return true;
  }

  std::vector<SessionObservation> scan() override {
    start_if_open();
    return models_->running_models();
  }

 private:
  bool port_open() const {
    return loopback_port_open(models_->settings().port, models_->settings().connect_limit);
  }
  void start_if_open() {
    if (port_open()) models_->start_once(models_);
  }

  std::shared_ptr<OllamaModels> models_;
};

}  // namespace

std::vector<SessionObservation> OllamaModels::running_models() { return *models_.lock(); }

void OllamaModels::replace(std::vector<SessionObservation> models) {
  auto locked = models_.lock();
  *locked = std::move(models);
}

void OllamaModels::start_once(const std::shared_ptr<OllamaModels>& self) {
  std::call_once(start_flag_, [&] {
    start_ran_.store(true);
    running_.store(true);
    start_ollama_probe(self);
  });
}

void OllamaModels::stop() {
  stopping_.store(true);
  waker_.wake();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (running_.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool OllamaModels::sleep_interval() {
  const auto deadline = std::chrono::steady_clock::now() + settings_.poll_interval;
  // A wake-up that is not a stop leaves the rest of the interval to sleep.
  while (!stopping_.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    waker_.wait_for(left);
  }
  return false;
}

void OllamaModels::mark_finished() { running_.store(false); }

std::optional<uint16_t> ollama_port_setting(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  uint32_t port = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(*c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::shared_ptr<OllamaModels> process_ollama_models() {
  static const std::shared_ptr<OllamaModels> models = [] {
    OllamaSettings settings;
    if (auto port = ollama_port_setting(std::getenv("VANTREL_OLLAMA_PORT"))) settings.port = *port;
    return std::make_shared<OllamaModels>(settings);
  }();
  return models;
}

std::unique_ptr<Probe> make_ollama_probe(std::shared_ptr<OllamaModels> models) {
  return std::make_unique<OllamaProbe>(std::move(models));
}

std::unique_ptr<Probe> make_ollama_probe(const ProbeContext&) { return make_ollama_probe(process_ollama_models()); }

void start_ollama_probe(const std::shared_ptr<OllamaModels>& models) {
  auto thread = spawn_thread("vantrel-ollama", kStack2MiB, /*detached=*/true, [models] { poll_ollama_ps(models); });
  if (!thread) models->mark_finished();
}

void poll_ollama_ps(const std::shared_ptr<OllamaModels>& models) {
  HttpClientOptions options;
  options.timeout = models->settings().request_limit;
  options.follow_redirects = false;
  // The list is a few hundred bytes; whatever answers on the port is not
  // read into memory without end.
  options.max_response_bytes = kMaxReplyBytes;
  auto client = HttpClient::build(std::move(options));
  if (!client) {
    models->mark_finished();
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(models->settings().port) + "/api/ps";
  const HttpRequest request = HttpRequest::get(url);
  do {
    if (models->stopping()) break;
    auto reply = (*client)->send(request);
    if (reply && reply->success()) {
      if (auto list = ollama_models_from_reply(reply->body)) models->replace(std::move(*list));
    }
  } while (models->sleep_interval());
  models->mark_finished();
}

std::optional<SessionObservation> ollama_model_observation(const ojson& element) {
  if (!element.is_object()) return std::nullopt;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  SessionObservation obs;
  obs.tool = "ollama";
  obs.model = name->get<std::string>();
  obs.external_id = "ollama-" + *obs.model;
  obs.state = SessionState::Running;
  return obs;
}

std::optional<std::vector<SessionObservation>> ollama_models_from_reply(std::string_view body) {
  const auto doc = parse_json_limited(body);
  if (!doc) return std::nullopt;
  std::vector<SessionObservation> list;
  if (!doc->is_object()) return list;
  const auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return list;
  for (const auto& element : *models) {
    if (auto obs = ollama_model_observation(element)) list.push_back(std::move(*obs));
  }
  return list;
}

bool loopback_port_open(uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace vantrel
