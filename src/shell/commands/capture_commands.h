// What the platform needs before activity capture works. On X11 every
// client may read window contents, so screen capture is always available
// and nothing has to be set up; on GNOME Wayland the program's own shell
// extension has to be installed (the context's set-up services).
#pragma once

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"

namespace vantrel {

// The rejection of install_gnome_extension.
inline constexpr const char* kNoCaptureSetupNeeded =
    "not needed on this system — screen capture works on X11 without an extension";

// The answer without a set-up service: screen capture available, no set-up.
CaptureSupport capture_setup_state();

ojson capture_support_json(const CaptureSupport& support);
// The record a failed blocking part answers with.
ojson capture_support_failed_json();

// Task bodies. install_gnome_extension resolves with the capture support
// record after the install, or rejects with why nothing can be installed.
Result<ojson> capture_support_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> install_gnome_extension_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
