#include "support/tray_session.h"

#include <chrono>

#include "support/eventually.h"

namespace vantrel::testing {
namespace {

const char* kProbe = VANTREL_TEST_DATA_DIR "/../support/tray_probe.py";

}  // namespace

TraySession::TraySession(bool host) {
  const std::filesystem::path socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  bus_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--session", "--address=" + address_, "--nofork", "--nopidfile"}, dir_.path());
  if (!eventually([&] { return std::filesystem::exists(socket); })) {
    problem_ = "no session bus: " + bus_->output();
    return;
  }
  if (!host) return;
  host_ = std::make_unique<ChildProcess>("/usr/bin/python3", std::vector<std::string>{kProbe, "host"}, dir_.path(),
                                         env());
  if (!eventually([&] { return host_->out().find("ready") != std::string::npos; }))
    problem_ = "no tray host: " + host_->output();
}

std::optional<std::string> tray_probe(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env, std::string* failure) {
  std::vector<std::string> all{kProbe};
  all.insert(all.end(), args.begin(), args.end());
  TempDir home;
  ChildProcess probe("/usr/bin/python3", all, home.path(), env);
  const auto ended = probe.wait(std::chrono::seconds(20));
  if (!ended || ended->exit_status != 0) {
    if (failure) *failure = probe.output();
    return std::nullopt;
  }
  return ended->out;
}

}  // namespace vantrel::testing
