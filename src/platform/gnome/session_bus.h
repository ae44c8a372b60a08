// The program's own shell extension on GNOME's session bus: its names, and
// who holds them. GNOME's backends use the shared bus helpers as their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dbus/session_bus.h"

namespace vantrel::platform::gnome {

using dbus::call;
using dbus::dict_text;
using dbus::name_owner;
using dbus::open_session_bus;
using dbus::OwnedConnection;

inline constexpr const char* kShellExtensionUuid = "vantrel-agent@vantrel.example";
inline constexpr const char* kShellBusName = "example.vantrel.AgentShell";
inline constexpr const char* kShellObjectPath = "/example/vantrel/AgentShell";
inline constexpr const char* kShellInterface = "example.vantrel.AgentShell";

// Who holds the extension's bus name. The extension runs inside the shell,
// so only the connection that also owns org.gnome.Shell is the extension;
// anything else under that name is another process, whose answers are not
// to be believed.
struct ExtensionHolder {
  enum class Kind { none, shell, other } kind = Kind::none;
  std::string unique_name;  // of the holder
  uint32_t pid = 0;         // of another holder, where the bus tells it
};
ExtensionHolder extension_holder(GDBusConnection* bus);


}  // namespace vantrel::platform::gnome
