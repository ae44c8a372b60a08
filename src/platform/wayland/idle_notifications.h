// Idle time from the compositor's idle notifications: ext_idle_notifier_v1
// where it is offered (KWin 5.27, wlroots 0.16 and later), else KDE's
// org_kde_kwin_idle (sway 1.7 offers only that one).
//
// Both only say when the seat has had no input for a time asked in advance
// and when input comes back; neither gives a running count. So the
// notification is asked for a short time, kIdleAfter: at "idled" the last
// input was that long ago, and the idle time is that plus the time since;
// at "resumed" it is 0. Below kIdleAfter the reading is 0, which is as far as
// the sampler ever needs to tell active from idle (an active second is one
// under 5 s since the last input). Nothing runs between the events: the
// reading is worked out from the event's time when it is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/wayland/connection.h"

struct ext_idle_notifier_v1;
struct ext_idle_notification_v1;
struct org_kde_kwin_idle;
struct org_kde_kwin_idle_timeout;
struct wl_seat;

namespace vantrel::platform::wayland {

enum class IdleProtocol { none, ext_idle_notify, kde_idle };

// The words of the start-up line for each.
std::string idle_source_words(IdleProtocol protocol);

class IdleNotifications final : public Client {
 public:
  static constexpr std::chrono::milliseconds kIdleAfter{5000};

  // Any thread: whole seconds since the last input, none while no idle
  // protocol is bound (not connected, or the compositor has none).
  std::optional<uint64_t> idle_seconds() const;
  // Any thread: the protocol bound now.
  IdleProtocol protocol() const { return protocol_.load(); }

  // The dispatch thread's.
  void connected(const Registry& registry) override;
  void global_added(const Registry& registry, const Global& global) override;
  void global_removed(const Registry& registry, const Global& global) override;
  void disconnected(bool lost) override;

 private:
  void bind(const Registry& registry);
  void release();
  void idled();
  void resumed();

  static constexpr int64_t kNoReading = -1;
  static constexpr int64_t kActive = -2;
  // kNoReading, kActive, or the boot-clock millisecond of the last input.
  std::atomic<int64_t> last_input_ms_{kNoReading};
  std::atomic<IdleProtocol> protocol_{IdleProtocol::none};

  wl_seat* seat_ = nullptr;
  uint32_t seat_name_ = 0;
  uint32_t manager_name_ = 0;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* notification_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
  // What the log was told last, so that each change is said once.
  bool ever_bound_ = false;
  bool said_missing_ = false;
  bool said_gone_ = false;
};

// The IdleTime of a session whose idle time comes from these notifications;
// it keeps the connection open while it lives.
std::unique_ptr<IdleTime> make_idle_time(std::shared_ptr<Connection> connection,
                                         std::shared_ptr<IdleNotifications> notifications);

}  // namespace vantrel::platform::wayland
