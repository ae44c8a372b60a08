#include "shell/commands/ui_error_command.h"

#include "core/crash_report.h"

namespace vantrel {

Result<ojson> report_ui_error_command(const CommandContext& context, const CommandArgs& args) {
  std::string message;
  std::optional<std::string> stack;
  VANTREL_TRY_ASSIGN(message, args.text("message"));
  VANTREL_TRY_ASSIGN(stack, args.optional_text("stack"));

  nlohmann::json details = nlohmann::json::object();
  details["stack"] = stack ? nlohmann::json(scrub_message(*stack)) : nlohmann::json(nullptr);
  write_crash_file(build_error_event("ui-error", message, std::nullopt, "desktop-ui", std::move(details)));
  if (context.start_crash_sender) context.start_crash_sender();
  return ojson(nullptr);
}

}  // namespace vantrel
