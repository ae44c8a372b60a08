#include "shell/commands/capture_commands.h"

namespace vantrel {

CaptureSupport capture_setup_state() { return CaptureSupport{true, platform::kSetupNotNeeded}; }

ojson capture_support_json(const CaptureSupport& support) {
  ojson out = ojson::object();
  out["screen"] = support.screen;
  out["setup"] = support.setup;
  return out;
}

ojson capture_support_failed_json() { return capture_support_json(CaptureSupport{false, platform::kSetupFailed}); }

Result<ojson> capture_support_command(const CommandContext& context, const CommandArgs&) {
  return capture_support_json(context.capture_setup_state ? context.capture_setup_state() : capture_setup_state());
}

Result<ojson> install_gnome_extension_command(const CommandContext& context, const CommandArgs&) {
  if (!context.install_capture_setup) return fail(kNoCaptureSetupNeeded);
  auto installed = context.install_capture_setup();
  if (!installed) return fail(installed.error());
  return capture_support_json(*installed);
}

}  // namespace vantrel
