// A window shown without taking the keyboard focus, which takes it when
// the user presses on it.
#pragma once

#include <gtk/gtk.h>

namespace vantrel::gtk {

// Until the next button press on `content` (the widget inside `window`, a
// realized toplevel, that receives the presses), the window says
// to the window manager that it takes no input: WM_HINTS input False and no
// WM_TAKE_FOCUS. Window managers put a window that takes input into their
// focus chain when it maps, and KWin gives the focus to the newest of that
// chain when the active window closes (the tray's menu, say): with the
// focus-on-map hint alone the widget took the user's focus there. The press
// gives the hints back and hands the window the focus with the press's
// time. Nothing changes on a Wayland display.
void hold_off_focus(GtkWidget* window, GtkWidget* content);
// Gives the hints back at once, for a window the program itself presents.
void allow_focus(GtkWidget* window);

}  // namespace vantrel::gtk
