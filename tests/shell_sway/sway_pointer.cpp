// Pointer input for tests on a wlroots compositor without input devices: a
// virtual pointer (zwlr_virtual_pointer_v1) that plays a list of steps.
//
// usage: sway_pointer WIDTHxHEIGHT STEP[;STEP...]
//   abs:X,Y   the pointer to (X, Y) of the WIDTHxHEIGHT layout
//   down, up  the first button pressed, released
//   sleep:S   a pause of S seconds (a fraction is allowed)
// Exits 0 once every step reached the compositor.
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "wayland-protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

zwlr_virtual_pointer_manager_v1* manager = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  if (argc != 3 || std::sscanf(argv[1], "%ux%u", &width, &height) != 2) {
    std::fprintf(stderr, "usage: sway_pointer WIDTHxHEIGHT STEPS\n");
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "sway_pointer: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener = {on_global, on_global_remove};
  wl_registry_add_listener(registry, &listener, nullptr);
  wl_display_roundtrip(display);
  if (!manager) {
    std::fprintf(stderr, "sway_pointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
  wl_display_roundtrip(display);
  std::stringstream steps(argv[2]);
  std::string step;
  while (std::getline(steps, step, ';')) {
    unsigned x = 0, y = 0;
    double seconds = 0;
    if (std::sscanf(step.c_str(), "abs:%u,%u", &x, &y) == 2) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (step == "down" || step == "up") {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), 0x110 /* BTN_LEFT */,
                                     step == "down" ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (std::sscanf(step.c_str(), "sleep:%lf", &seconds) == 1) {
      wl_display_flush(display);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else if (!step.empty()) {
      std::fprintf(stderr, "sway_pointer: unknown step %s\n", step.c_str());
      return 2;
    }
    wl_display_flush(display);
  }
  wl_display_roundtrip(display);
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
