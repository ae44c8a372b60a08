#include "platform/wlroots/compositor.h"

#include <chrono>

#include "platform/wayland/connection.h"

namespace vantrel::platform::wlroots {

bool windows_belong_on_wayland() {
  const auto globals = wayland::list_globals(std::chrono::seconds(2));
  if (!globals) return false;
  bool layer_shell = false, gtk_shell = false;
  for (const auto& g : *globals) {
    layer_shell = layer_shell || g.interface == "zwlr_layer_shell_v1";
    gtk_shell = gtk_shell || g.interface == "gtk_shell1";  // mutter's own
  }
  return layer_shell && !gtk_shell;
}

}  // namespace vantrel::platform::wlroots
