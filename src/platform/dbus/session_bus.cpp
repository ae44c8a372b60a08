#include "platform/dbus/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/utf8.h"

namespace vantrel::platform::dbus {

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // The path goes into an address: escape what the address syntax reserves.
  char* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

OwnedConnection open_session_bus() {
  const auto address = session_bus_address();
  if (!address) return {};
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return {};
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return OwnedConnection(bus);
}

tl::expected<OwnedVariant, CallError> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                          const char* method, GVariant* args, const char* reply_type,
                          std::chrono::milliseconds timeout) {
  if (!bus || g_dbus_connection_is_closed(bus)) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return tl::unexpected(CallError{"no session bus"});
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, destination, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr, &error);
  if (!reply) {
    // A refusal arrives as the named bus error, which GDBus maps back to
    // this code.
    CallError why{error ? make_valid_utf8(error->message) : "no reply",
                  error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)};
    if (error) g_error_free(error);
    return tl::unexpected(std::move(why));
  }
  return OwnedVariant(reply);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name), "(b)", std::chrono::milliseconds(2000));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned;
}

std::optional<std::string> name_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", name), "(s)", std::chrono::milliseconds(2000));
  if (!reply) return std::nullopt;
  const char* owner = nullptr;
  g_variant_get(reply->get(), "(&s)", &owner);
  return std::string(owner ? owner : "");
}

std::string dict_text(GVariant* dict, const char* key) {
  const char* text = nullptr;
  if (!dict || !g_variant_lookup(dict, key, "&s", &text) || !text) return {};
  return make_valid_utf8(text);
}

}  // namespace vantrel::platform::dbus
