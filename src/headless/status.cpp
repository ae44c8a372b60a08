#include "headless/status.h"

#include <cstdlib>

#include "build_settings.h"
#include "core/config_loader.h"
#include "core/threads.h"
#include "core/utf8.h"
#include "core/update/self_update.h"
#include "probes/probe_thread.h"
#include "probes/registry.h"

namespace vantrel {

std::string updates_mode(std::string_view updater_key, bool auto_update,
                         const std::optional<std::string>& no_auto_update_env) {
  if (trim_unicode_ws(updater_key).empty()) return "off (this build has no updater key)";
  if (!auto_update || no_auto_update_env == "1") return "manual (`vantrel-agent update`)";
  return "automatic";
}

int print_status(std::ostream& out) { return print_status(out, build_probes()); }

int print_status(std::ostream& out, ProbeList probes) {
  // Reading the settings (the server URL rule) and the update check load the
  // network library; the probe pass needs none of it and runs meanwhile.
  Config config;
  Result<std::optional<UpdateOffer>> checked = fail("not checked");
  const auto read_head = [&] {
    config = load_config();
    checked = check_for_update();
  };
  auto head = spawn_thread("status", kStack2MiB, false, read_head);
  ProbeTickState state;
  const auto pass = probe_tick(probes, state);
  if (head)
    head->join();
  else
    read_head();

  std::optional<std::string> no_auto;
  if (const char* value = std::getenv("VANTREL_NO_AUTO_UPDATE")) no_auto = value;

  out << "version:   " << build::kVersion << "\n"
      << "server:    " << config.server_url << "\n"
      << "paired:    " << (config.device_token.empty() ? "false" : "true") << "\n"
      << "tracking:  " << (config.tracking ? "true" : "false") << "\n"
      << "updates:   " << updates_mode(build::kUpdatePubkey, config.auto_update, no_auto) << "\n";
  if (!checked)
    out << "latest:    unknown (" << checked.error() << ")\n";
  else if (!*checked)
    out << "latest:    up to date\n";
  else
    out << "latest:    " << (*checked)->version << " available — run `vantrel-agent update`\n";
  std::string tools;
  for (const auto& name : pass.scanned) tools += (tools.empty() ? "" : ", ") + name;
  out << "AI tools detected on this box: " << (tools.empty() ? "none yet" : tools) << "\n"
      << "samples this tick: " << pass.observations.size() << "\n";
  for (const auto& o : pass.observations)
    // Texts read from other tools' files must not drive the terminal.
    out << "  " << escape_controls(o.tool) << " " << escape_controls(o.external_id) << " "
        << session_state_name(o.state) << " " << escape_controls(o.project_path.value_or("-")) << "\n";
  return 0;
}

}  // namespace vantrel
