#include "listener_fixture.h"

#include <gtest/gtest.h>

namespace vantrel::testing {

ListenerFixture::ListenerFixture(HookListenerOptions options, std::string listener_key) {
  Config c = default_config();
  c.server_url = service.url();
  c.device_token = "dev-token-1";
  c.tracking = true;
  c.listener_key = listener_key;
  config = std::make_shared<SharedConfig>(c);
  auto host = std::make_shared<AppHookHost>(config, activity, app_handle, clock);
  options.port = options.port == kHookListenerPort ? 0 : options.port;
  options.clock = &clock;
  listener = std::make_unique<HookListener>(
      HookListenerInputs{listener_key, host, tabs, observations, keyed_ping, ping}, options);
  thread_ = std::thread([this] { listener->run(); });
  port = listener->wait_until_serving(std::chrono::seconds(10));
  EXPECT_NE(port, 0) << "the listener did not start";
}

ListenerFixture::~ListenerFixture() {
  listener->stop();
  thread_.join();
}

std::string ListenerFixture::request(const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers, const std::string& body) const {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

std::string ListenerFixture::keyed(const std::string& method, const std::string& target,
                                   const std::string& body) const {
  return request(method, target, {"x-vantrel-key: " + kListenerKey}, body);
}

}  // namespace vantrel::testing
