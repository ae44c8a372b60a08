#include "headless/headless_main.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "build_settings.h"
#include "core/client_kind.h"
#include "headless/pairing.h"
#include "headless/run_loop.h"
#include "core/update/self_update.h"
#include "headless/status.h"

namespace vantrel {

int update_command(std::ostream& out, std::ostream& err) {
  auto checked = check_for_update();
  if (!checked) {
    err << "error: couldn't check for updates: " << checked.error() << "\n";
    return 1;
  }
  if (!*checked) {
    out << "Up to date (" << build::kVersion << ").\n";
    return 0;
  }
  const UpdateOffer& offer = **checked;
  out << "Installing " << offer.version << " (this is " << build::kVersion << ")...\n";
  out.flush();
  auto installed = install_agent_update(offer);
  if (!installed) {
    err << "error: " << installed.error() << "\n";
    return 1;
  }
  out << "Installed " << offer.version << ". Restart the service: systemctl --user restart vantrel-agent\n";
  return 0;
}

int run_headless_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() >= 2) {
    const std::string& command = args[1];
    if (command == "run") return run_agent(err);
    if (command == "pair") {
      std::optional<std::string> url;
      if (args.size() >= 3) url = args[2];
      return pair_device(url, out, err);
    }
    if (command == "status") return print_status(out);
    if (command == "update") return update_command(out, err);
    if (command == "version" || command == "--version") {
      out << "vantrel-agent " << build::kVersion << "\n";
      return 0;
    }
  }
  err << kHeadlessUsage << "\n";
  return 1;
}

int headless_main(int argc, char** argv) {
  set_client_kind(ClientKind::agent);
  const std::vector<std::string> args(argv, argv + argc);
  const bool running = args.size() >= 2 && args[1] == "run";
  const int status = run_headless_command(args, std::cout, std::cerr);
  if (running) {
    // Detached workers (beat, update, crash sender) may still be busy: end
    // here without running static destructors under their feet.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

}  // namespace vantrel
