#include "app/permissions.h"

#include <algorithm>

namespace vantrel {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Operations the shell knows but grants no page: naming one is a refusal,
// not an unknown command.
const std::vector<std::string>& known_operations() {
  static const std::vector<std::string> ops = {
      kOpListen,          kOpUnlisten,           kOpStartDragging,          kOpHide,
      "event.emit",       "window.show",         "window.close",            "window.create",
      "window.set_position", "window.set_size",  "window.set_focus",        "window.set_always_on_top",
      "window.set_decorations", "window.start_resize_dragging", "window.list", "window.monitors",
      "webview.toggle_devtools", "webview.create", "opener.open_url",       "process.spawn",
      "login_item.enable", "login_item.disable",  "updater.check",           "updater.install",
  };
  return ops;
}

}  // namespace

PermissionSet app_permissions() {
  return PermissionSet{{"main", "mini"}, {kOpListen, kOpUnlisten, kOpStartDragging, kOpHide}};
}

Status judge_shell_operation(const PermissionSet& permissions, const std::string& window_label, bool own_page,
                             const std::string& operation) {
  if (!contains(known_operations(), operation)) return fail("command not found");
  if (!contains(permissions.operations, operation) || !own_page || !contains(permissions.windows, window_label))
    return fail(operation + " not allowed on window \"" + window_label + "\"");
  return {};
}

}  // namespace vantrel
