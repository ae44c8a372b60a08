// The page commands that update the desktop program: check_update finds an
// offer (and shows the tray's update item), install_update installs it and
// has the program restarted. Both are tasks: they wait on the network.
#pragma once

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"

namespace vantrel {

// Resolves with the offered version text, or null when nothing newer is
// offered; rejects with the updater's error text.
Result<ojson> check_update_command(const CommandContext& context, const CommandArgs& args);
// Resolves with null once the update is installed and the restart requested
// (or when nothing was to be installed); rejects with the failure's text.
Result<ojson> install_update_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
