#include "shell/commands/update_commands.h"

#include "shell/update/pending_update.h"

namespace vantrel {

Result<ojson> check_update_command(const CommandContext& context, const CommandArgs&) {
  AppHandlePtr app = context.app();
  if (!app) return fail(kNoApplication);
  auto version = check_update(*app);
  if (!version) return fail(version.error());
  return *version ? ojson(**version) : ojson(nullptr);
}

Result<ojson> install_update_command(const CommandContext& context, const CommandArgs&) {
  AppHandlePtr app = context.app();
  if (!app) return fail(kNoApplication);
  if (Status installed = install_pending_update(*app); !installed) return fail(installed.error());
  return ojson(nullptr);
}

}  // namespace vantrel
