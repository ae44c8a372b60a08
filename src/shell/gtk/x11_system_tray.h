// The X11 system tray, where the indicator library docks the tray icon when
// no status-notifier host is on the bus (i3bar and the X11 panels like it).
#pragma once

#include <string>

namespace vantrel::gtk {

// The selection of the default screen's system tray ("_NET_SYSTEM_TRAY_S0")
// when a tray owns it, else empty. Only on GDK's X11 display.
std::string x11_system_tray();

}  // namespace vantrel::gtk
