// Which desktop this is, from what the session offers: the compositor's
// registry and who owns the desktops' names on the session bus. The name the
// session gives itself (XDG_CURRENT_DESKTOP) can be wrong — sway users set
// "KDE" for Qt's dialogs — so it only breaks a tie, or decides while no
// compositor answers yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantrel::platform::session {

// Who owns the desktops' own names on the session bus.
struct BusOwners {
  bool kwin = false;    // org.kde.KWin
  bool mutter = false;  // mutter's idle monitor or display configuration
};

struct SessionOffers {
  bool wayland = false;      // WAYLAND_DISPLAY, or XDG_SESSION_TYPE "wayland"
  bool x11 = false;          // DISPLAY
  std::string desktops;      // XDG_CURRENT_DESKTOP, a list such as "ubuntu:GNOME"
  bool sway_socket = false;  // SWAYSOCK
  // The interfaces of the compositor's registry; none when no compositor
  // answered.
  std::optional<std::vector<std::string>> globals;
  // None when there is no session bus to ask.
  std::optional<BusOwners> bus;
};

struct SessionChoice {
  SessionKind kind = SessionKind::none;
  // The idle time comes from the compositor's idle notifications over the
  // program's own Wayland connection.
  bool idle_notifications = false;
};

// The decision alone, from what is offered.
SessionChoice choose_session(const SessionOffers& offers);

// What this session offers now. The registry is asked of a connection of its
// own (closed again) and kept for the display it came from: a compositor
// keeps its globals while the session lasts.
SessionOffers current_offers();

// choose_session(current_offers()).
SessionChoice current_session();

}  // namespace vantrel::platform::session
