// What a wlroots compositor offers this program, asked of its Wayland
// display once per question (a connection of its own, closed again).
#pragma once

namespace vantrel::platform::wlroots {

// Whether the compositor of WAYLAND_DISPLAY lets a client keep a surface in
// a corner above the other windows (zwlr_layer_shell_v1), and is not
// GNOME's (whose shell places windows itself): there the desktop program's
// windows run on Wayland, the widget a layer surface.
bool windows_belong_on_wayland();

}  // namespace vantrel::platform::wlroots
