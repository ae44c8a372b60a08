#include "platform/wayland/idle_notifications.h"

#include <time.h>

#include "core/agent_log.h"
#include "wayland-protocols/ext-idle-notify-v1-client-protocol.h"
#include "wayland-protocols/idle-client-protocol.h"

namespace vantrel::platform::wayland {
namespace {

// The boot clock goes on through a suspend: the user was away for it.
int64_t boot_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

bool is_idle_global(std::string_view interface) {
  return interface == ext_idle_notifier_v1_interface.name || interface == org_kde_kwin_idle_interface.name ||
         interface == wl_seat_interface.name;
}

class NotifiedIdleTime final : public IdleTime {
 public:
  NotifiedIdleTime(std::shared_ptr<Connection> connection, std::shared_ptr<IdleNotifications> notifications)
      : connection_(std::move(connection)), notifications_(std::move(notifications)) {}
  std::optional<uint64_t> idle_seconds() override { return notifications_->idle_seconds(); }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<IdleNotifications> notifications_;
};

}  // namespace

std::string idle_source_words(IdleProtocol protocol) {
  switch (protocol) {
    case IdleProtocol::ext_idle_notify:
      return "ext-idle-notify (Wayland)";
    case IdleProtocol::kde_idle:
      return "KDE idle protocol (Wayland)";
    case IdleProtocol::none:
      break;
  }
  return "none";
}

std::optional<uint64_t> IdleNotifications::idle_seconds() const {
  const int64_t last = last_input_ms_.load();
  if (last == kNoReading) return std::nullopt;
  if (last == kActive) return 0;
  const int64_t since = boot_ms() - last;
  return since > 0 ? static_cast<uint64_t>(since / 1000) : 0;
}

void IdleNotifications::connected(const Registry& registry) {
  bind(registry);
  const IdleProtocol now = protocol_.load();
  if (now != IdleProtocol::none) {
    if (said_gone_ || said_missing_) agent_log("idle time: " + idle_source_words(now) + " again");
    said_gone_ = said_missing_ = false;
  } else if (!said_missing_) {
    agent_log(registry.find(wl_seat_interface.name)
                  ? "idle time: no reading (the compositor offers neither ext_idle_notifier_v1 nor org_kde_kwin_idle)"
                  : "idle time: no reading (the compositor has no seat)");
    said_missing_ = true;
  }
}

void IdleNotifications::global_added(const Registry& registry, const Global& global) {
  if (protocol_.load() != IdleProtocol::none || !is_idle_global(global.interface)) return;
  bind(registry);
  const IdleProtocol now = protocol_.load();
  if (now == IdleProtocol::none) return;
  agent_log("idle time: " + idle_source_words(now) + (ever_bound_ ? " again" : ""));
  said_gone_ = said_missing_ = false;
}

void IdleNotifications::global_removed(const Registry&, const Global& global) {
  if (protocol_.load() == IdleProtocol::none) return;
  if (global.name != seat_name_ && global.name != manager_name_) return;
  release();
  agent_log("idle time: no reading (the compositor withdrew " + global.interface + ")");
  said_gone_ = true;
}

void IdleNotifications::disconnected(bool lost) {
  const bool was_bound = protocol_.load() != IdleProtocol::none;
  release();
  if (lost && was_bound && !said_gone_) {
    agent_log("idle time: no reading until the compositor is back");
    said_gone_ = true;
  }
}

void IdleNotifications::bind(const Registry& registry) {
  const Global* seat = registry.find(wl_seat_interface.name);
  const Global* ext = registry.find(ext_idle_notifier_v1_interface.name);
  const Global* kde = registry.find(org_kde_kwin_idle_interface.name);
  if (!seat || (!ext && !kde)) return;
  seat_ = static_cast<wl_seat*>(registry.bind(*seat, wl_seat_interface, 1));
  seat_name_ = seat->name;
  const auto timeout = static_cast<uint32_t>(kIdleAfter.count());
  // The compositor starts counting when the notification is made.
  last_input_ms_.store(kActive);
  if (ext) {
    static const ext_idle_notification_v1_listener listener = {
        [](void* data, ext_idle_notification_v1*) { static_cast<IdleNotifications*>(data)->idled(); },
        [](void* data, ext_idle_notification_v1*) { static_cast<IdleNotifications*>(data)->resumed(); }};
    notifier_ = static_cast<ext_idle_notifier_v1*>(registry.bind(*ext, ext_idle_notifier_v1_interface, 1));
    manager_name_ = ext->name;
    notification_ = ext_idle_notifier_v1_get_idle_notification(notifier_, timeout, seat_);
    ext_idle_notification_v1_add_listener(notification_, &listener, this);
    protocol_.store(IdleProtocol::ext_idle_notify);
  } else {
    static const org_kde_kwin_idle_timeout_listener listener = {
        [](void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleNotifications*>(data)->idled(); },
        [](void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleNotifications*>(data)->resumed(); }};
    kde_idle_ = static_cast<org_kde_kwin_idle*>(registry.bind(*kde, org_kde_kwin_idle_interface, 1));
    manager_name_ = kde->name;
    kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, timeout);
    org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &listener, this);
    protocol_.store(IdleProtocol::kde_idle);
  }
  ever_bound_ = true;
}

void IdleNotifications::release() {
  last_input_ms_.store(kNoReading);
  protocol_.store(IdleProtocol::none);
  if (notification_) ext_idle_notification_v1_destroy(notification_);
  if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
  if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
  if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
  if (seat_) wl_seat_destroy(seat_);
  notification_ = nullptr;
  notifier_ = nullptr;
  kde_timeout_ = nullptr;
  kde_idle_ = nullptr;
  seat_ = nullptr;
  seat_name_ = manager_name_ = 0;
}

void IdleNotifications::idled() { last_input_ms_.store(boot_ms() - kIdleAfter.count()); }

void IdleNotifications::resumed() { last_input_ms_.store(kActive); }

std::unique_ptr<IdleTime> make_idle_time(std::shared_ptr<Connection> connection,
                                         std::shared_ptr<IdleNotifications> notifications) {
  return std::make_unique<NotifiedIdleTime>(std::move(connection), std::move(notifications));
}

}  // namespace vantrel::platform::wayland
