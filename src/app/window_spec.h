// How a webview window is made: its label, page and window settings. The
// manifest declares "mini"; the desktop shell makes "main" from one later.
#pragma once

#include <string>

namespace vantrel {

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // a path of the asset table, without the leading "/"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool transparent = false;  // window and webview draw no background of their own
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;  // shown as soon as it is made
  bool shadow = true;
  bool focus_on_show = true;
};

}  // namespace vantrel
