// "run": the headless agent's loop. One tick about every 30 s on the main
// thread: probe pass, heartbeat, session bookkeeping, upload, update
// schedule; SIGTERM and SIGINT end it through the stop path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "core/threads.h"
#include "headless/heartbeat.h"
#include "core/update/self_update.h"
#include "headless/session_book.h"
#include "probes/probe.h"
#include "probes/probe_thread.h"

namespace vantrel {

inline constexpr int64_t kTickSecs = 30;
inline constexpr int64_t kFirstUpdateCheckSecs = 120;
inline constexpr int64_t kUpdateCheckSecs = 21600;
inline constexpr int64_t kRequiredUpdateCheckSecs = 600;
inline constexpr uint64_t kConfigReloadTicks = 10;

// Set by the SIGTERM and SIGINT handlers; only the loop reads it.
std::atomic<bool>& stop_requested();

// What the loop reaches beyond its own state. The defaults are the real
// ones; tests replace them.
struct LoopServices {
  std::function<std::optional<BeatSent>(const BeatInputs&)> beat;
  std::function<int(const Config&, AiSessionBuffer&)> upload;
  std::function<Config()> reload_config;
  std::function<std::shared_ptr<UpdateReplyChannel>(bool install_by_itself)> start_update_worker;
  std::function<std::optional<std::string>(const std::string&)> env;  // nullopt: unset
  // Parks the loop for at most the given time; a wake-up ends it early.
  std::function<void(std::chrono::nanoseconds)> park;
};

// The real services, parking on `waker`.
LoopServices default_loop_services(Waker& waker);

// The loop's state, owned by the main thread.
struct AgentLoopState {
  Config config;
  ProbeList probes;
  ProbeTickState probe_state;
  SessionBook book;  // open and unsent sessions, last pass time
  bool tracking_before = false;
  std::vector<std::string> ids_to_acknowledge;
  bool last_beat_active = false;
  uint64_t tick_counter = 0;
  bool uploads_paused = false;
  uint32_t upload_failures = 0;
  uint64_t backoff_ticks = 0;
  int64_t update_due_mono_ns = 0;
  std::shared_ptr<UpdateReplyChannel> pending_update_worker;
  std::optional<std::string> update_reason;
  std::optional<std::string> last_announced_version;
};

// Why an update check will not install by itself; none: it will.
std::optional<std::string> update_reason(const Config& config,
                                         const std::function<std::optional<std::string>(const std::string&)>& env,
                                         std::string_view updater_key);

// Ticks to skip after the n-th upload in a row that asked to retry later.
uint64_t upload_backoff_ticks(uint32_t failures, int64_t wall_ns);

class AgentLoop {
 public:
  AgentLoop(Config config, ProbeList probes, const Clock& clock, LoopServices services);

  // After the settings and signals: replays the spill file, logs the start
  // and schedules the first update check.
  void start();

  enum class TickEnd { wait, stop };
  // One tick without its wait; `stop` when it chose the stop path.
  TickEnd tick();

  // Waits for the next tick; true when a stop was requested.
  bool wait();

  // Flushes the open sessions, writes the spill file and makes one last
  // upload.
  void stop();

  // start(), then ticks and waits until a stop.
  void run();

  AgentLoopState& state() { return state_; }

  // The branches of one tick, in order.
  void expire_pause();
  std::vector<SessionObservation> probe_step();
  void beat_step(const std::vector<SessionObservation>& observations);
  bool bookkeeping_step(const std::vector<SessionObservation>& observations);
  void upload_step(bool sessions_changed);
  TickEnd update_step();

 private:
  void apply_commands(const std::vector<Command>& commands, int64_t built_at_secs);
  void save_settings();
  void upload_now();

  AgentLoopState state_;
  const Clock& clock_;
  LoopServices services_;
};

// The "run" command; errors go to `err`. Returns the exit status.
int run_agent(std::ostream& err);

}  // namespace vantrel
