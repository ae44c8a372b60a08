#include "platform/gnome/session_bus.h"

namespace vantrel::platform::gnome {

ExtensionHolder extension_holder(GDBusConnection* bus) {
  ExtensionHolder holder;
  const auto extension = name_owner(bus, kShellBusName);
  if (!extension || extension->empty()) return holder;
  holder.unique_name = *extension;
  if (name_owner(bus, "org.gnome.Shell") == extension) {
    holder.kind = ExtensionHolder::Kind::shell;
    return holder;
  }
  holder.kind = ExtensionHolder::Kind::other;
  auto pid = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", extension->c_str()), "(u)",
                  std::chrono::milliseconds(2000));
  if (pid) g_variant_get(pid->get(), "(u)", &holder.pid);
  return holder;
}

}  // namespace vantrel::platform::gnome
