// The one handler of every command the pages call: the exact-name table of
// the commands, where each runs (on the shell's main thread, or as a task
// on a worker of its own) and the reply that goes back once per call.
//
// Routing a command to its body is one line of the table in dispatcher.cpp.
// A body has the form Result<ojson>(const CommandContext&, const CommandArgs&):
// its value is the reply, its error the rejection text. A task's body may
// block (network, disk); a main-thread body must not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/strict_json.h"
#include "shell/commands/command_args.h"
#include "shell/commands/command_context.h"
#include "shell/shell.h"

namespace vantrel {

enum class CommandThread { main, task };

using CommandBody = std::function<Result<ojson>(const CommandContext&, const CommandArgs&)>;
// What a task answers when its blocking part fails (it throws, or no worker
// could be started); given the failure's description.
using TaskFailure = std::function<Result<ojson>(const std::string& what)>;

struct PageCommand {
  std::string_view name;
  CommandThread thread = CommandThread::main;
  CommandBody body;
  TaskFailure on_failure;  // tasks only
};

// Every command the pages may call.
const std::vector<PageCommand>& page_commands();
// Compared whole, byte for byte; nullptr for any other name.
const PageCommand* find_page_command(std::string_view name);

// The body of a command whose real one has not landed yet.
Result<ojson> not_available_yet(const CommandContext&, const CommandArgs&);

// Runs one page call: a main-thread command to its end here, a task on a
// worker of its own (the call returns at once). An unknown name is rejected.
void handle_invoke(const std::shared_ptr<const CommandContext>& context, const std::string& window_label,
                   const std::string& command, const std::string& args_json, InvokeReply reply);
// handle_invoke bound to `context`, for ShellParts.invoke.
InvokeFn make_invoke_handler(std::shared_ptr<const CommandContext> context);

// The reply of a body's result: the value as compact JSON, or the error text
// as a JSON string.
void send_reply(const InvokeReply& reply, const Result<ojson>& result);

// Runs `body` on a detached worker and replies from there with its result;
// when the body throws or no worker starts, with on_failure's answer.
void run_blocking(std::function<Result<ojson>()> body, TaskFailure on_failure, InvokeReply reply);

}  // namespace vantrel
