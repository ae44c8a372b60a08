#include "shell/gtk/x11_system_tray.h"

#include <gdk/gdkx.h>

namespace vantrel::gtk {

std::string x11_system_tray() {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None ? name : std::string();
}

}  // namespace vantrel::gtk
