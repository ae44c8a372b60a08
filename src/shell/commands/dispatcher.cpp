#include "shell/commands/dispatcher.h"

#include <exception>

#include "core/api_client.h"
#include "core/threads.h"
#include "shell/commands/app_commands.h"
#include "shell/commands/capture_commands.h"
#include "shell/commands/connect_commands.h"
#include "shell/commands/session_commands.h"
#include "shell/commands/settings_commands.h"
#include "shell/commands/status_command.h"
#include "shell/commands/ui_error_command.h"
#include "shell/commands/update_commands.h"

namespace vantrel {
namespace {

constexpr CommandThread on_main = CommandThread::main;
constexpr CommandThread as_task = CommandThread::task;

// How a task whose blocking part failed answers.
Result<ojson> reject_with_description(const std::string& what) { return fail(what); }
Result<ojson> answer_offline(const std::string&) { return fail(kOffline); }
Result<ojson> answer_capture_failed(const std::string&) { return capture_support_failed_json(); }

// The task commands that reach the service: their arguments read here, the
// blocking call in their own files.
Result<ojson> start_connect_command(const CommandContext& c, const CommandArgs&) {
  return start_connect(c.state, c.app());
}

Result<ojson> session_detail_command(const CommandContext& c, const CommandArgs& a) {
  std::optional<int64_t> since_ms;
  std::optional<std::vector<std::string>> have_icons;
  VANTREL_TRY_ASSIGN(since_ms, a.optional_i64("sinceMs"));
  VANTREL_TRY_ASSIGN(have_icons, a.optional_texts("haveIcons"));
  return session_detail(c.state, since_ms, have_icons.value_or(std::vector<std::string>{}), {c.clock});
}

Result<ojson> correct_activity_command(const CommandContext& c, const CommandArgs& a) {
  ojson body;
  VANTREL_TRY_ASSIGN(body, a.value("body"));
  return correct_activity(c.state, body, {c.clock});
}

Result<ojson> answer_project_prompt_command(const CommandContext& c, const CommandArgs& a) {
  std::string id;
  bool accept = false;
  VANTREL_TRY_ASSIGN(id, a.text("id"));
  VANTREL_TRY_ASSIGN(accept, a.boolean("accept"));
  return answer_project_prompt(c.state, id, accept, {c.clock});
}

Result<ojson> show_main_window_command(const CommandContext& c, const CommandArgs&) {
  if (AppHandlePtr app = c.app()) show_main_window(*app);
  return ojson(nullptr);
}

std::vector<PageCommand> build_table() {
  // One row per command. A command whose body lands later stays on
  // not_available_yet until its row names the real body, e.g.
  //   {"start_connect", as_task, [](const CommandContext& c, const CommandArgs& a) {
  //      return start_connect(<what it needs of c>, <what it reads of a>); }, reject_with_description},
  // Task bodies run on a worker of their own and may block there.
  return {
      {"pair", on_main, pair_command, nullptr},
      {"unpair", on_main, unpair_command, nullptr},
      {"get_config", on_main, get_config_command, nullptr},
      {"get_status", on_main, get_status_command, nullptr},
      {"set_privacy", on_main, set_privacy_command, nullptr},
      {"set_tracking", on_main, set_tracking_command, nullptr},
      {"pause_tracking", on_main, pause_tracking_command, nullptr},
      {"stop_session", on_main, stop_session_command, nullptr},
      {"start_session", on_main, start_session_command, nullptr},
      {"get_widget_mode", on_main, get_widget_mode_command, nullptr},
      {"set_widget_mode", on_main, set_widget_mode_command, nullptr},
      {"set_widget_expanded", on_main, set_widget_expanded_command, nullptr},
      {"request_screen_access", on_main, request_screen_access_command, nullptr},
      {"open_extension_page", on_main, open_extension_page_command, nullptr},
      {"dismiss_extension_prompt", on_main, dismiss_extension_prompt_command, nullptr},
      {"get_app_icons", on_main, get_app_icons_command, nullptr},
      {"open_dashboard", on_main, open_dashboard_command, nullptr},
      {"report_ui_error", on_main, report_ui_error_command, nullptr},
      {"set_autostart", on_main, set_autostart_command, nullptr},
      {"update_required", on_main, update_required_command, nullptr},
      {"quit_app", on_main, quit_app_command, nullptr},
      {"session_detail", as_task, session_detail_command, answer_offline},
      {"correct_activity", as_task, correct_activity_command, answer_offline},
      {"answer_project_prompt", as_task, answer_project_prompt_command, answer_offline},
      {"start_connect", as_task, start_connect_command, reject_with_description},
      {"check_update", as_task, check_update_command, reject_with_description},
      {"install_update", as_task, install_update_command, reject_with_description},
      {"capture_support", as_task, capture_support_command, answer_capture_failed},
      {"install_gnome_extension", as_task, install_gnome_extension_command, reject_with_description},
      {"show_main_window", as_task, show_main_window_command, reject_with_description},
  };
}

std::string json_text(const std::string& text) { return dump_json(ojson(text)); }

}  // namespace

const std::vector<PageCommand>& page_commands() {
  static const std::vector<PageCommand> table = build_table();
  return table;
}

const PageCommand* find_page_command(std::string_view name) {
  for (const PageCommand& command : page_commands())
    if (command.name == name) return &command;
  return nullptr;
}

Result<ojson> not_available_yet(const CommandContext&, const CommandArgs&) { return fail("not available yet"); }

void send_reply(const InvokeReply& reply, const Result<ojson>& result) {
  if (result)
    reply(true, dump_json(*result));
  else
    reply(false, json_text(result.error()));
}

void run_blocking(std::function<Result<ojson>()> body, TaskFailure on_failure, InvokeReply reply) {
  const auto failed = [on_failure](const std::string& what) -> Result<ojson> {
    if (on_failure) return on_failure(what);
    return fail(what);
  };
  auto started = spawn_thread("page-command", kStack2MiB, true, [body = std::move(body), failed, reply] {
    Result<ojson> result = fail("the task failed");
    try {
      result = body();
    } catch (const std::exception& e) {
      result = failed(e.what());
    } catch (...) {
      result = failed("the task failed");
    }
    send_reply(reply, result);
  });
  // Without a worker the body never ran: this is the one reply.
  if (!started) send_reply(reply, failed("failed to spawn thread: " + started.error()));
}

void handle_invoke(const std::shared_ptr<const CommandContext>& context, const std::string& /*window_label*/,
                   const std::string& command, const std::string& args_json, InvokeReply reply) {
  const PageCommand* found = find_page_command(command);
  if (found == nullptr) {
    reply(false, json_text("command " + command + " not found"));
    return;
  }
  if (found->thread == CommandThread::main) {
    send_reply(reply, found->body(*context, CommandArgs(command, args_json)));
    return;
  }
  run_blocking(
      [context, found, command, args_json] { return found->body(*context, CommandArgs(command, args_json)); },
      found->on_failure, std::move(reply));
}

InvokeFn make_invoke_handler(std::shared_ptr<const CommandContext> context) {
  return [context = std::move(context)](const std::string& label, const std::string& command,
                                        const std::string& args_json, InvokeReply reply) {
    handle_invoke(context, label, command, args_json, std::move(reply));
  };
}

}  // namespace vantrel
