#include "shell/commands/capture_commands.h"

namespace vantrel {

CaptureSupport capture_setup_state() { return CaptureSupport{true, "not_needed"}; }

ojson capture_support_json(const CaptureSupport& support) {
  ojson out = ojson::object();
  out["screen"] = support.screen;
  out["setup"] = support.setup;
  return out;
}

ojson capture_support_failed_json() { return capture_support_json(CaptureSupport{false, "failed"}); }

Result<ojson> capture_support_command(const CommandContext& context, const CommandArgs&) {
  return capture_support_json(context.capture_setup_state ? context.capture_setup_state() : capture_setup_state());
}

Result<ojson> install_gnome_extension_command(const CommandContext&, const CommandArgs&) {
  return fail(kNoCaptureSetupNeeded);
}

}  // namespace vantrel
