// The seam between the program and its desktop shell (the webview
// application shell with its windows, tray, login item, URL opener and
// updater). The GTK backend and the fake shell of the tests both sit behind
// these few interfaces.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/settings.h"
#include "core/update/self_update.h"

namespace vantrel {

// The exit code with which an installed update ends the event loop: the exit
// handling runs, then the program starts again.
inline constexpr int kRestartExitCode = 2147483647;

// The shell's self-updater, built from the application's update settings.
class Updater {
 public:
  virtual ~Updater() = default;
  // The offered update, or none when nothing newer is offered.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Downloads the offer, verifies its signature and installs it.
  virtual Status download_and_install(const UpdateOffer& offer) = 0;
};

// The application handle: what the program asks of the shell. Every
// operation may be called from any thread; window requests are carried out
// by the shell's main loop.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Shows the floating widget's window "mini" (nothing when it is missing).
  virtual void show_widget() = 0;
  // The start-at-login registration.
  virtual LoginItems& login_items() = 0;
  // Ends the event loop with `exit_code`; the exit event follows.
  virtual void request_exit(int exit_code) = 0;
  // Ends the event loop with kRestartExitCode, after which the program is
  // started again.
  virtual void request_restart() = 0;
  // Opens a page in the default browser.
  virtual Status open_url(const std::string& url) = 0;
  // A self-updater for the application's update settings.
  virtual Result<std::shared_ptr<Updater>> updater() = 0;
  // Sends `event` with a JSON payload to every page of every window.
  virtual void emit_all(const std::string& event, const std::string& payload_json) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Run events the shell delivers to the run-event handler, on the main thread.
enum class RunEventKind {
  ready,           // the loop is about to start
  exit_requested,  // someone asked the loop to end; never prevented
  exit,            // the loop has ended: the last event of the process
};

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  int exit_code = 0;  // for exit_requested and exit
};

// The setup step: run once on the main thread when the shell is ready. A
// failed setup step is a fatal internal failure.
using SetupFn = std::function<Status(const AppHandlePtr&)>;
// The run-event handler of the event loop.
using RunEventFn = std::function<void(AppHandle&, const RunEvent&)>;
// Runs in the first instance when the program is started a second time.
using SecondInstanceFn = std::function<void(AppHandle&)>;

// The one reply to one page call: `ok` with the result, or not with the
// rejection, each as JSON text (a rejection is usually a JSON string). May be
// called from any thread, exactly once.
using InvokeReply = std::function<void(bool ok, std::string json)>;
// The handler of the pages' program commands, called on the main thread with
// the calling window's label, the command name and its arguments (a JSON
// object as text). It must not wait on the network or the disk there.
using InvokeFn = std::function<void(const std::string& window_label, const std::string& command,
                                    const std::string& args_json, InvokeReply reply)>;

// What start-up hands the shell before it is built.
struct ShellParts {
  SecondInstanceFn on_second_instance;  // the single-instance guard's callback
  SetupFn setup;
  InvokeFn invoke;  // none: every command rejects "command not found"
};

// The application context the shell is built with: the desktop program's
// version and update settings.
struct AppContext {
  std::string version;
  std::string update_manifest_url;
  std::string update_pubkey;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application; an error ends start-up.
  virtual Status build(ShellParts parts, const AppContext& context) = 0;
  // Runs the setup step, then the event loop on the calling thread until an
  // exit request, then delivers the exit event. Returns the loop's exit code.
  virtual int run(RunEventFn on_run_event) = 0;
  // The handle of the built application.
  virtual AppHandlePtr handle() = 0;
};

}  // namespace vantrel
