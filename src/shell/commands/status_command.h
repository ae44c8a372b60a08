// get_status: the whole live state of the program in one object, which both
// windows poll every few seconds. It copies small values only and takes each
// lock just for the copy.
#pragma once

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"

namespace vantrel {

// Seconds within which a browser extension's ping counts as recent.
inline constexpr int64_t kExtensionPingRecentSec = 150;
// Seconds within which AI work counts as current.
inline constexpr int64_t kAiActiveSec = 60;

// The "session" object of the status.
ojson status_session_json(const StatusSnapshot& snapshot);

Result<ojson> get_status_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
