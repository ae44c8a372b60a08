// Device sign-in by code: the connect worker registers a one-time code with
// the service under this computer's name, hands the outcome of that first
// request back to the waiting command, then polls every 2 s until the user
// has confirmed the code in the browser and the service hands out a token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/threads.h"

namespace vantrel {

// "idle", "waiting", "done" or "expired".
using SharedConnectState = Guarded<std::string>;
using ConnectAttempt = std::atomic<uint64_t>;

inline constexpr const char* kFallbackDeviceName = "My computer";

// Where the device name comes from.
struct DeviceNameSources {
  // The system's computer name: on macOS the standard output of
  // "scutil --get ComputerName" when it started and exited with status 0,
  // elsewhere the host name; none when the system can't tell.
  std::function<std::optional<std::string>()> computer_name;
  // An environment variable's value; none when unset.
  std::function<std::optional<std::string>(const char* name)> env;
};

// The system's own: scutil on macOS, the host name elsewhere, and the
// process environment.
DeviceNameSources system_device_name_sources();

// The computer name trimmed when valid UTF-8 and not blank; else
// COMPUTERNAME, or HOSTNAME when that is unset or not UTF-8, taken as it is
// unless blank; else "My computer".
std::string device_name(const DeviceNameSources& sources);

// The platform this program was built for, as the claim names it.
const char* claim_os_name();

// {"code","name","os"} and {"code"}.
std::string claim_request_body(const std::string& code, const std::string& name, const char* os = claim_os_name());
std::string poll_request_body(const std::string& code);
// A poll's reply is a status and a token; more is not a reply of the service.
inline constexpr size_t kClaimPollReplyMaxBytes = 65536;

// What the sign-in needs of the application: the floating widget and the
// login-item service. May be called from any thread.
class ConnectApp {
 public:
  virtual ~ConnectApp() = default;
  virtual void show_widget() = 0;
  virtual LoginItems& login_items() = 0;
};

// Adapts any application handle with these two operations.
template <class Handle>
class ConnectAppOf : public ConnectApp {
 public:
  explicit ConnectAppOf(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  void show_widget() override { handle_->show_widget(); }
  LoginItems& login_items() override { return handle_->login_items(); }

 private:
  std::shared_ptr<Handle> handle_;
};

// What start_connect moves into the worker, in this order.
struct ConnectInputs {
  // Receives exactly one value: the first request's outcome.
  std::promise<Status> reply;
  std::shared_ptr<ConnectApp> app;
  // web_base_url of the stored server URL, trailing "/" removed.
  std::string base_url;
  // 32 lowercase hexadecimal digits.
  std::string code;
  std::shared_ptr<ConnectAttempt> connect_attempt;
  std::shared_ptr<SharedConnectState> connect_state;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedFlag> auth_failed;
  // connect_attempt's value right after this attempt raised it.
  uint64_t attempt = 0;
};

struct ConnectOptions {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);
  uint32_t max_polls = 450;
  // None: the system's own.
  std::optional<DeviceNameSources> name_sources;
};

// The connect worker's body.
void run_connect_claim(ConnectInputs inputs, ConnectOptions options = {});

// The token of a ready poll reply, when the reply is an object with
// "status": "ready". `ready` tells whether it was; the token is none when
// "token" is missing, not a string, empty or not visible ASCII.
struct PollVerdict {
  bool ready = false;
  std::optional<std::string> token;
};
PollVerdict read_poll_reply(std::string_view body);

}  // namespace vantrel
