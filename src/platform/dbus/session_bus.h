// The session bus through GLib's GDBus, for the desktops that speak D-Bus
// (GNOME, KDE Plasma) and for telling them apart: a private connection per
// user of it, opened only where a session bus exists (never one started for
// the purpose), and the calls they make.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"

namespace vantrel::platform::dbus {

// An owned GLib object or variant, released with the scope.
template <class T, void (*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (p_) Release(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline void release_object(GDBusConnection* c) { g_object_unref(c); }
using OwnedVariant = Owned<GVariant, g_variant_unref>;
using OwnedConnection = Owned<GDBusConnection, release_object>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the bus socket
// in XDG_RUNTIME_DIR; none without either (GLib would otherwise start a bus
// through X11 autolaunch).
std::optional<std::string> session_bus_address();

// A new private connection to the session bus; none when there is no bus.
OwnedConnection open_session_bus();

// Why a call got no reply: the bus's error text, and whether the callee
// refused this caller (as opposed to not answering at all).
struct CallError {
  std::string text;
  bool access_denied = false;
};

// A method call that starts no service; the reply of type `reply_type`, or
// why there is none.
tl::expected<OwnedVariant, CallError> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                          const char* method, GVariant* args, const char* reply_type,
                          std::chrono::milliseconds timeout);

// Whether `name` has an owner on the bus now.
bool name_has_owner(GDBusConnection* bus, const char* name);

// The unique name of `name`'s owner; none when it has none.
std::optional<std::string> name_owner(GDBusConnection* bus, const char* name);

// The text of a string entry of an a{sv} dictionary; empty when absent.
std::string dict_text(GVariant* dict, const char* key);

}  // namespace vantrel::platform::dbus
