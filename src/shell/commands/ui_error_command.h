// report_ui_error: an error the pages caught becomes a crash event of the
// surface "desktop-ui", stored like the program's own and sent with them.
#pragma once

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"

namespace vantrel {

Result<ojson> report_ui_error_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
