#include "platform/wlroots/compositor.h"

#include <wayland-client.h>

#include <cstring>

namespace vantrel::platform::wlroots {
namespace {

struct Offered {
  bool layer_shell = false;
  bool gtk_shell = false;  // mutter's own protocol
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* offered = static_cast<Offered*>(data);
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) offered->layer_shell = true;
  if (std::strcmp(interface, "gtk_shell1") == 0) offered->gtk_shell = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kListener = {on_global, on_global_remove};

}  // namespace

bool windows_belong_on_wayland() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  Offered offered;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &offered);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return answered && offered.layer_shell && !offered.gtk_shell;
}

}  // namespace vantrel::platform::wlroots
