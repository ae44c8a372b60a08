// A running extension listener on an ephemeral port over the real host
// operations, with a temporary HOME, the stand-in service as the configured
// server and a manual clock for the ping stamps and the admission table.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "shell/listener/app_hook_host.h"
#include "shell/listener/hook_listener.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel::testing {

inline constexpr int64_t kListenerNow = 1'700'000'000;
inline const std::string kListenerKey = "0123456789abcdef0123456789abcdef";

class ListenerFixture {
 public:
  explicit ListenerFixture(HookListenerOptions options = {}, std::string listener_key = kListenerKey);
  ~ListenerFixture();

  // A request naming this listener in its Host header and asking for the
  // connection to close; `headers` are whole lines without CRLF. A body is
  // sent with its Content-Length.
  std::string request(const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers = {}, const std::string& body = "") const;
  // The same with the valid key.
  std::string keyed(const std::string& method, const std::string& target, const std::string& body = "") const;
  RawReply send(const std::string& bytes) const { return raw_exchange(port, bytes); }

  int64_t ping_at() const { return ping->load(); }
  int64_t keyed_ping_at() const { return keyed_ping->load(); }
  void reset_pings() const {
    ping->store(0);
    keyed_ping->store(0);
  }

  TempHome home;
  StandInService service;
  ManualClock clock{kListenerNow * kNsPerSec};
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedActivity> activity = std::make_shared<SharedActivity>();
  std::shared_ptr<AppHandleSlot> app_handle = std::make_shared<AppHandleSlot>();
  std::shared_ptr<TabEvents> tabs = std::make_shared<TabEvents>();
  std::shared_ptr<WebAiObservations> observations = std::make_shared<WebAiObservations>();
  std::shared_ptr<std::atomic<int64_t>> ping = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> keyed_ping = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<HookListener> listener;
  int port = 0;

 private:
  std::thread thread_;
};

}  // namespace vantrel::testing
