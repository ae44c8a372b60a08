#include "platform/session/session_kind.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>

#include "core/ascii.h"
#include "platform/dbus/session_bus.h"
#include "platform/wayland/connection.h"

namespace vantrel::platform {
namespace session {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// XDG_CURRENT_DESKTOP is a list such as "ubuntu:GNOME".
bool desktop_names(std::string_view desktops, std::initializer_list<std::string_view> names) {
  while (!desktops.empty()) {
    const size_t colon = desktops.find(':');
    const std::string_view one = desktops.substr(0, colon);
    for (std::string_view name : names) {
      if (ascii_iequal(one, name)) return true;
    }
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

bool offered(const SessionOffers& o, std::string_view interface) {
  return o.globals && std::find(o.globals->begin(), o.globals->end(), interface) != o.globals->end();
}

bool named(const SessionOffers& o, SessionKind kind) {
  switch (kind) {
    case SessionKind::gnome_wayland:
      return desktop_names(o.desktops, {"GNOME"});
    case SessionKind::kde_wayland:
      return desktop_names(o.desktops, {"KDE"});
    case SessionKind::wlroots_wayland:
      return o.sway_socket || desktop_names(o.desktops, {"sway", "Hyprland", "labwc", "river", "Wayfire"});
    default:
      return false;
  }
}

// One desktop told: that one; several: the one the session names, else the
// first; none: nothing.
std::optional<SessionKind> told(const SessionOffers& o, std::initializer_list<std::pair<bool, SessionKind>> signs) {
  std::optional<SessionKind> first;
  int count = 0;
  for (const auto& [sign, kind] : signs) {
    if (!sign) continue;
    if (!first) first = kind;
    ++count;
  }
  if (count > 1) {
    for (const auto& [sign, kind] : signs)
      if (sign && named(o, kind)) return kind;
  }
  return first;
}

SessionKind wayland_kind(const SessionOffers& o) {
  // The compositor itself: only KWin offers Plasma's shell (where it shows
  // it to every client), only wlroots compositors their window list.
  if (auto kind = told(o, {{offered(o, "org_kde_plasma_shell"), SessionKind::kde_wayland},
                           {offered(o, "zwlr_foreign_toplevel_manager_v1"), SessionKind::wlroots_wayland}}))
    return *kind;
  // Then the desktops' names on the bus.
  if (auto kind = told(
          o, {{o.bus && o.bus->kwin, SessionKind::kde_wayland}, {o.bus && o.bus->mutter, SessionKind::gnome_wayland}}))
    return *kind;
  // wlroots' layer shell: KWin offers it too, but KWin was told above.
  if (offered(o, "zwlr_layer_shell_v1")) return SessionKind::wlroots_wayland;
  // Nothing tells. While no compositor answers (not up yet), the session's
  // name decides; once one answered, only for a desktop the bus could not
  // rule out (mutter always offers its gtk_shell1).
  if (!o.globals) {
    for (SessionKind kind : {SessionKind::gnome_wayland, SessionKind::kde_wayland, SessionKind::wlroots_wayland})
      if (named(o, kind)) return kind;
  } else if (!o.bus) {
    if (offered(o, "gtk_shell1") && named(o, SessionKind::gnome_wayland)) return SessionKind::gnome_wayland;
    if (named(o, SessionKind::kde_wayland)) return SessionKind::kde_wayland;
  }
  return SessionKind::other_wayland;
}

// Whether `name` has an owner; none when the bus does not answer.
std::optional<bool> owned(GDBusConnection* bus, const char* name) {
  auto reply = dbus::call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name), "(b)", std::chrono::milliseconds(2000));
  if (!reply) return std::nullopt;
  gboolean yes = FALSE;
  g_variant_get(reply->get(), "(b)", &yes);
  return yes != FALSE;
}

std::optional<BusOwners> bus_owners() {
  dbus::OwnedConnection bus = dbus::open_session_bus();
  if (!bus) return std::nullopt;
  const auto kwin = owned(bus.get(), "org.kde.KWin");
  const auto idle_monitor = owned(bus.get(), "org.gnome.Mutter.IdleMonitor");
  const auto display_config = owned(bus.get(), "org.gnome.Mutter.DisplayConfig");
  if (!kwin || !idle_monitor || !display_config) return std::nullopt;
  return BusOwners{*kwin, *idle_monitor || *display_config};
}

std::optional<std::vector<std::string>> registry_globals() {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> known;
  const std::string display = env("XDG_RUNTIME_DIR") + "\n" + env("WAYLAND_DISPLAY");
  std::lock_guard lock(mutex);
  if (auto it = known.find(display); it != known.end()) return it->second;
  auto globals = wayland::list_globals(std::chrono::seconds(2));
  if (!globals) return std::nullopt;
  std::vector<std::string> interfaces;
  for (const auto& g : *globals) interfaces.push_back(g.interface);
  known.emplace(display, interfaces);
  return interfaces;
}

}  // namespace

SessionChoice choose_session(const SessionOffers& o) {
  if (!o.wayland) return {o.x11 ? SessionKind::x11 : SessionKind::none, false};
  const SessionKind kind = wayland_kind(o);
  // KWin and wlroots compositors get the program's own connection whatever
  // they offer (the window clients ride on it too); any other compositor
  // where it offers either idle protocol. GNOME has mutter's idle monitor.
  const bool idle =
      kind == SessionKind::kde_wayland || kind == SessionKind::wlroots_wayland ||
      (kind == SessionKind::other_wayland && (offered(o, "ext_idle_notifier_v1") || offered(o, "org_kde_kwin_idle")));
  return {kind, idle};
}

SessionOffers current_offers() {
  SessionOffers o;
  o.wayland = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
  o.x11 = !env("DISPLAY").empty();
  o.desktops = env("XDG_CURRENT_DESKTOP");
  o.sway_socket = !env("SWAYSOCK").empty();
  if (o.wayland) {
    o.globals = registry_globals();
    o.bus = bus_owners();
  }
  return o;
}

SessionChoice current_session() { return choose_session(current_offers()); }

}  // namespace session

SessionKind current_session_kind() { return session::current_session().kind; }

}  // namespace vantrel::platform
