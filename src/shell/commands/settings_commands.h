// The commands that read or change the settings: pairing by server URL and
// device token, signing out, privacy, start at login, the extension prompt
// and the tracking switches. Each change and its reply copy are made under
// one hold of the settings lock; the reply shows what was saved.
#pragma once

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"

namespace vantrel {

Result<ojson> pair_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> unpair_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> get_config_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> set_privacy_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> set_tracking_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> pause_tracking_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> stop_session_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> start_session_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> dismiss_extension_prompt_command(const CommandContext& context, const CommandArgs& args);
Result<ojson> set_autostart_command(const CommandContext& context, const CommandArgs& args);

}  // namespace vantrel
