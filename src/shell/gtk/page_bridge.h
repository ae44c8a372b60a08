// The page bridge: the one contract between the application's pages and
// the program, injected at document start into the main frame of the
// application's own pages in the windows "main" and "mini".
//
//   window.vantrelShell = {
//     label,                        // the window's label: "main" or "mini"
//     invoke(command, args) -> Promise
//         A program command with a JSON object of arguments (default {}).
//         Resolves with the command's result, rejects with its error (a
//         JSON value, usually a text). Every call gets exactly one answer;
//         "command not found" until a handler knows the name. A command
//         named "shell:{operation}" is one of the shell's own operations,
//         judged by the permission set: refused ones reject with a text
//         that names the operation.
//     listen(event, callback) -> Promise<unlisten>
//         Calls callback({event, payload}) for every event the program
//         sends to all pages; the promise gives a function that stops it.
//     window: {
//       startDragging() -> Promise  // a move drag of this window by the user
//       hide() -> Promise           // hides this window
//     }
//   }
//
// Under it each message carries a per-window secret known only to the
// injected script, so a frame of another origin, which gets no bridge, can't
// post to the handler either.
#pragma once

#include <optional>
#include <string>

namespace vantrel::gtk {

// The name of the script message handler behind the bridge.
inline constexpr const char* kBridgeHandler = "vantrelShell";
// The page-side function the shell calls to deliver an event.
inline constexpr const char* kBridgeEmit = "__vantrelShellEmit";

// The script for one window.
std::string bridge_script(const std::string& label, const std::string& secret);

// The widget window's own watcher, beside the bridge: it tells the shell,
// through the handler below, how tall the widget's bar form is with what
// shows under the bar (0 in the other forms), each time that changes, so
// the bar's window can take the alert and the question under the bar.
inline constexpr const char* kLayoutHandler = "vantrelLayout";
std::string widget_layout_script();

// And the widget's looping motions (the dot's ring, the breathing wave bar,
// the pulsing chip), which the shell draws above the page (a frame of the
// page costs many times one of the shell's):
//
//   window.vantrelWidgetMotion = {
//     draw(name, motion)   // shell/widget_motion.h's description, or null
//   }
//
// A message the shell can't read changes nothing.
inline constexpr const char* kMotionHandler = "vantrelMotion";
std::string widget_motion_script();

// And the widget's repaint watcher. The widget's view is painted on the CPU,
// where WebKit lays each change of a transparent page over what the view
// held before: whatever shrinks, fades or goes away in a transparent part
// of the page would stay drawn. The watcher asks the shell, through the
// handler below, to have the view painted afresh once such a change has
// come to rest: an element added or taken away, an attribute or a text
// changed, a transition or an animation ended. What changes inside an
// element the page marks "data-shell-opaque" (drawn on that element's
// opaque background, such as the bar's running clock) asks for nothing.
inline constexpr const char* kRepaintHandler = "vantrelRepaint";
std::string widget_repaint_script();

// One message from a page.
struct BridgeCall {
  bool shell_operation = false;  // "shell:" commands
  std::string name;              // the command or the operation
  std::string args_json;         // a JSON object, as text
};

// Reads a message; none when it is malformed or its secret is wrong.
std::optional<BridgeCall> read_bridge_call(const std::string& message, const std::string& secret);

// The text the page's promise receives: {"ok": ..., "value" or "error": ...}.
std::string bridge_answer(bool ok, const std::string& json);

// The script that hands `event` with its payload to every listener.
std::string bridge_emit_script(const std::string& event, const std::string& payload_json);

}  // namespace vantrel::gtk
