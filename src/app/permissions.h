// Which of the shell's own operations a page may call. Program commands are
// not judged here: every page may call each of them.
//
// The grant is deliberately narrow: the pages only listen to events, start a
// window drag and hide their own window, so nothing else is open to them
// (in particular no URL opener and no developer tools, whatever a page
// tries).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace vantrel {

// The shell operations a page can name ("event.listen", "window.hide", ...).
inline constexpr const char* kOpListen = "event.listen";
inline constexpr const char* kOpUnlisten = "event.unlisten";
inline constexpr const char* kOpStartDragging = "window.start_dragging";
inline constexpr const char* kOpHide = "window.hide";

struct PermissionSet {
  std::vector<std::string> windows;     // labels matched exactly
  std::vector<std::string> operations;  // granted operations
};

// "main" and "mini" may listen, unlisten, start a drag and hide themselves.
PermissionSet app_permissions();

// Judges one call: granted, or refused with a text naming the operation; an
// operation the shell does not offer at all fails "command not found".
// `own_page` tells whether the calling page is one of the application's own.
Status judge_shell_operation(const PermissionSet& permissions, const std::string& window_label, bool own_page,
                             const std::string& operation);

}  // namespace vantrel
