// The tray as a status-notifier host drives it (tests/support/tray_probe.py):
// a private session bus with a stand-in host for sessions that have none,
// and clicks on the menu items of the registered tray icon.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace vantrel::testing {

class TraySession {
 public:
  // A session bus of its own; with `host`, the stand-in tray host on it,
  // answering once this returns.
  explicit TraySession(bool host);
  // DBUS_SESSION_BUS_ADDRESS for the programs that use the bus.
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }
  // False when the bus or the host did not come up (the reason in `problem`).
  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_, host_;
  std::string problem_;
};

// Runs tray_probe.py with `args` in the environment plus `env`; its
// output, or none when it failed (the output then in `failure`).
std::optional<std::string> tray_probe(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env, std::string* failure = nullptr);

}  // namespace vantrel::testing
