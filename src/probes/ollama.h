// The local model-server probe: the models a local Ollama server has loaded,
// polled by a background thread and reported as waiting sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/owned_mutex.h"
#include "core/strict_json.h"
#include "core/threads.h"
#include "probes/registry.h"

namespace vantrel {

struct OllamaSettings {
  uint16_t port = 11434;
  std::chrono::milliseconds poll_interval{30'000};  // from the end of one request to the next
  std::chrono::milliseconds connect_limit{20};      // the probe thread's port check
  std::chrono::milliseconds request_limit{40};      // one whole request of the poller
};

// The running-model list and the poller's run-once start. The program has one
// for the process; tests make their own on a port of their choosing.
class OllamaModels {
 public:
  explicit OllamaModels(OllamaSettings settings = {}) : settings_(settings) {}

  const OllamaSettings& settings() const { return settings_; }
  // A copy of the list, in the server's order.
  std::vector<SessionObservation> running_models();
  void replace(std::vector<SessionObservation> models);

  // Starts the poller the first time it is called; never again afterwards,
  // whether or not the thread could be made.
  void start_once(const std::shared_ptr<OllamaModels>& self);
  bool start_ran() const { return start_ran_.load(); }

  // Ends the poller and waits (up to two seconds) until its thread is gone.
  // Only tests stop a poller; the program's runs as long as the process.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Sleeps the poll interval; false when stopped meanwhile.
  bool sleep_interval();
  void mark_finished();

 private:
  OllamaSettings settings_;
  Guarded<std::vector<SessionObservation>> models_;
  std::once_flag start_flag_;
  std::atomic<bool> start_ran_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  Waker waker_;
};

// The port VANTREL_OLLAMA_PORT names (1 to 65535, digits only); none when it
// is unset or anything else. Tests point the built program's probe away from
// a model server that may really run on this machine.
std::optional<uint16_t> ollama_port_setting(const char* value);

// The process's running-model list: port 11434 (or VANTREL_OLLAMA_PORT when
// set), polled every 30 seconds.
std::shared_ptr<OllamaModels> process_ollama_models();

std::unique_ptr<Probe> make_ollama_probe(std::shared_ptr<OllamaModels> models);

// Creates the detached "vantrel-ollama" thread running poll_ollama_ps; a
// failure to create it is dropped.
void start_ollama_probe(const std::shared_ptr<OllamaModels>& models);

// The poller: asks GET /api/ps, keeps the answer, sleeps, repeats.
void poll_ollama_ps(const std::shared_ptr<OllamaModels>& models);

// One element of "models": an object with a string "name", else nothing.
std::optional<SessionObservation> ollama_model_observation(const ojson& element);

// The new list from a 2xx body; nothing when the body is not JSON.
std::optional<std::vector<SessionObservation>> ollama_models_from_reply(std::string_view body);

// Whether a TCP connection to 127.0.0.1:port succeeds within `limit`.
bool loopback_port_open(uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantrel
