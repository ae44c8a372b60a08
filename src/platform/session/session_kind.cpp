// Which desktop this is, from the session's environment and the
// compositor's registry.
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "platform/platform.h"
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

// What the compositor's registry tells of its kind: KWin alone offers Plasma's
// shell protocol (it offers wlroots' layer shell too); a compositor that
// speaks wlroots' window or layer protocols gets that client; none when the
// registry can't be read. A compositor keeps its kind while the session
// lasts, so an answer is kept for the display it came from.
std::optional<SessionKind> registry_kind() {
  static std::mutex mutex;
  static std::map<std::string, SessionKind> known;
  const std::string display = env("XDG_RUNTIME_DIR") + "\n" + env("WAYLAND_DISPLAY");
  std::lock_guard lock(mutex);
  if (auto it = known.find(display); it != known.end()) return it->second;
  auto globals = wayland::list_globals(std::chrono::seconds(2));
  if (!globals) return std::nullopt;
  SessionKind kind = SessionKind::other_wayland;
  for (const auto& g : *globals) {
    if (g.interface == "org_kde_plasma_shell") {
      kind = SessionKind::kde_wayland;
      break;
    }
    if (g.interface == "zwlr_foreign_toplevel_manager_v1" || g.interface == "zwlr_layer_shell_v1")
      kind = SessionKind::wlroots_wayland;
  }
  known.emplace(display, kind);
  return kind;
}

SessionKind wayland_kind() {
  const std::string desktops = env("XDG_CURRENT_DESKTOP");
  if (desktop_names(desktops, {"GNOME"})) return SessionKind::gnome_wayland;
  if (desktop_names(desktops, {"KDE"})) return SessionKind::kde_wayland;
  if (auto kind = registry_kind()) return *kind;
  // No compositor to ask (yet): the desktops that name themselves.
  if (!env("SWAYSOCK").empty() || desktop_names(desktops, {"sway", "Hyprland", "labwc", "river", "Wayfire"}))
    return SessionKind::wlroots_wayland;
  return SessionKind::other_wayland;
}

}  // namespace
}  // namespace session

SessionKind current_session_kind() {
  const std::string type = session::env("XDG_SESSION_TYPE");
  const bool wayland = !session::env("WAYLAND_DISPLAY").empty() || type == "wayland";
  if (wayland) return session::wayland_kind();
  if (!session::env("DISPLAY").empty()) return SessionKind::x11;
  return SessionKind::none;
}

}  // namespace vantrel::platform
