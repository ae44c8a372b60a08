#include "headless/run_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "build_settings.h"
#include "core/records/live_status.h"
#include "core/agent_log.h"
#include "core/api_client.h"
#include "core/clock.h"
#include "core/config_loader.h"
#include "core/crash_report.h"
#include "core/exit_signals.h"
#include "core/server_url.h"
#include "core/utf8.h"
#include "headless/upload.h"
#include "probes/registry.h"

namespace vantrel {

namespace {

// The handlers set the flag; the watcher only cuts the loop's wait short.
void install_stop_signals(Waker& waker) {
  const int read_end = install_exit_signal_handlers();
  if (read_end < 0) return;
  auto watcher = spawn_thread("signal-watcher", 256 * 1024, true, [read_end, &waker] {
    char buffer[64];
    for (;;) {
      const ssize_t got = read(read_end, buffer, sizeof buffer);
      if (got > 0) {
        waker.wake();
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  });
  (void)watcher;
}

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool probe_available(Probe& probe) {
  try {
    return probe.available();
  } catch (...) {
    return false;
  }
}

}  // namespace

std::atomic<bool>& stop_requested() { return exit_signal_seen(); }

LoopServices default_loop_services(Waker& waker) {
  LoopServices services;
  services.beat = run_beat;
  services.upload = upload_ai_sessions;
  services.reload_config = [] { return load_config(); };
  services.start_update_worker = start_update_worker;
  services.env = process_env;
  services.park = [&waker](std::chrono::nanoseconds limit) { waker.wait_for(limit); };
  return services;
}

std::optional<std::string> update_reason(const Config& config,
                                         const std::function<std::optional<std::string>(const std::string&)>& env,
                                         std::string_view updater_key) {
  if (!config.auto_update || env("VANTREL_NO_AUTO_UPDATE") == "1") return std::string("auto-update is off");
  if (trim_unicode_ws(updater_key).empty())
    return std::string("this build has no updater key — reinstall with install-agent.sh");
  if (!env("INVOCATION_ID")) return std::string("not running under systemd");
  return std::nullopt;
}

uint64_t upload_backoff_ticks(uint32_t failures, int64_t wall_ns) {
  const uint32_t exponent = std::min<uint32_t>(failures, 6);
  const uint64_t base = std::min<uint64_t>(uint64_t{1} << exponent, 20);
  const uint64_t nanos = wall_ns < 0 ? 0 : static_cast<uint64_t>(wall_ns % kNsPerSec);
  return base + nanos % (base / 2 + 1);
}

AgentLoop::AgentLoop(Config config, ProbeList probes, const Clock& clock, LoopServices services)
    : clock_(clock), services_(std::move(services)) {
  state_.config = std::move(config);
  state_.probes = std::move(probes);
}

void AgentLoop::start() {
  state_.book.replay_unsent_sessions();
  agent_log(std::string("headless agent ") + build::kVersion + " running, server " +
            url_without_credentials(state_.config.server_url));
  state_.update_due_mono_ns = clock_.mono_ns() + kFirstUpdateCheckSecs * kNsPerSec;
}

void AgentLoop::run() {
  start();
  if (!stop_requested().load()) {
    while (tick() == TickEnd::wait && !wait()) {
    }
  }
  stop();
}

AgentLoop::TickEnd AgentLoop::tick() {
  expire_pause();
  const auto observations = probe_step();
  beat_step(observations);
  const bool changed = bookkeeping_step(observations);
  upload_step(changed);
  return update_step();
}

bool AgentLoop::wait() {
  const int64_t deadline = clock_.mono_ns() + kTickSecs * kNsPerSec;
  for (;;) {
    if (stop_requested().load()) return true;
    const int64_t now = clock_.mono_ns();
    if (now >= deadline) return false;
    services_.park(std::chrono::nanoseconds(deadline - now));
  }
}

void AgentLoop::stop() {
  agent_log("stopping — flushing open sessions before exit");
  state_.book.push_unsent_sessions(state_.book.drain_open_sessions());
  // The last save is the one at exit: what it can't write is lost.
  const bool upload = !state_.book.unsent_sessions().empty() && !state_.uploads_paused;
  state_.book.save_unsent_sessions(upload ? SpillMoment::running : SpillMoment::exit);
  if (upload) {
    services_.upload(state_.config, state_.book.unsent_sessions());
    state_.book.save_unsent_sessions(SpillMoment::exit);
  }
}

void AgentLoop::save_settings() { save_config(serialize_config(state_.config)); }

// A pause with an end time lifts itself once that time has come.
void AgentLoop::expire_pause() {
  Config& config = state_.config;
  if (config.tracking || !config.pause || !config.pause->until) return;
  if (clock_.wall_secs() < *config.pause->until) return;
  config.tracking = !config.device_token.empty();
  config.pause.reset();
  config.confirm_pending = false;
  save_settings();
}

std::vector<SessionObservation> AgentLoop::probe_step() {
  if (!state_.config.tracking) return {};
  return probe_tick(state_.probes, state_.probe_state).observations;
}

void AgentLoop::beat_step(const std::vector<SessionObservation>& observations) {
  if (state_.config.device_token.empty()) {
    state_.last_beat_active = false;
    return;
  }
  BeatInputs inputs;
  inputs.observations = &observations;
  inputs.done = &state_.ids_to_acknowledge;
  inputs.last_beat_active = state_.last_beat_active;
  inputs.tracking = state_.config.tracking;
  inputs.clock = &clock_;
  inputs.server_url = state_.config.server_url;
  inputs.device_token = state_.config.device_token;
  auto sent = services_.beat(inputs);
  state_.last_beat_active = sent && sent->active;
  if (!sent || !sent->result.commands) return;  // no beat, or an outcome code: acknowledgements wait
  apply_commands(*sent->result.commands, sent->built_at_secs);
}

void AgentLoop::apply_commands(const std::vector<Command>& commands, int64_t built_at_secs) {
  Config& config = state_.config;
  for (const auto& command : commands) {
    if (command.kind == "pause") {
      set_pause(config, command.minutes, built_at_secs);
      save_settings();
    } else if (command.kind == "resume") {
      config.pause.reset();
      config.tracking = !config.device_token.empty();
      config.confirm_pending = false;
      save_settings();
    } else {
      agent_log("heartbeat: ignoring unknown command " + escape_controls(command.kind));
    }
  }
  state_.ids_to_acknowledge.clear();
  for (const auto& command : commands) state_.ids_to_acknowledge.push_back(command.id);
}

bool AgentLoop::bookkeeping_step(const std::vector<SessionObservation>& observations) {
  SessionBook& book = state_.book;
  bool changed = false;
  const bool first_tick = state_.tick_counter == 0;
  if (state_.config.tracking) {
    changed = book.update_open_sessions(observations, clock_.wall_ns());
    if (!state_.uploads_paused) {
      if (const SessionObservation* primary = pick_primary_session(observations))
        changed = book.checkpoint_primary_sessions(*primary) || changed;
    }
  } else if (state_.tracking_before || first_tick) {
    auto drained = book.drain_open_sessions();
    changed = !drained.empty();
    book.push_unsent_sessions(std::move(drained));
    book.clear_last_pass();
  }
  state_.tracking_before = state_.config.tracking;
  return changed;
}

void AgentLoop::upload_now() {
  const int summary = services_.upload(state_.config, state_.book.unsent_sessions());
  if (summary == kUploadDone) {
    state_.upload_failures = 0;
    state_.backoff_ticks = 0;
  } else if (summary == kUploadAuthFailed) {
    state_.uploads_paused = true;
    state_.backoff_ticks = 0;
  } else {
    const uint32_t n = state_.upload_failures == UINT32_MAX ? UINT32_MAX : state_.upload_failures + 1;
    state_.backoff_ticks = upload_backoff_ticks(n, clock_.wall_ns());
    state_.upload_failures = n;
  }
}

void AgentLoop::upload_step(bool sessions_changed) {
  if (state_.tick_counter != UINT64_MAX) ++state_.tick_counter;
  bool attempted = false;
  if (state_.uploads_paused) {
    if (state_.tick_counter % kConfigReloadTicks == 0) {
      Config reloaded = services_.reload_config();
      if (!reloaded.device_token.empty() && reloaded.device_token != state_.config.device_token) {
        agent_log("new device token found — resuming uploads");
        state_.config = std::move(reloaded);
        state_.upload_failures = 0;
        // The new token ends the pause whether or not records wait.
        state_.uploads_paused = false;
        state_.backoff_ticks = 0;
        if (!state_.book.unsent_sessions().empty()) {
          upload_now();
          attempted = true;
        }
      }
    }
  } else if (state_.book.unsent_sessions().empty()) {
    // nothing to send
  } else if (state_.backoff_ticks > 0) {
    --state_.backoff_ticks;
  } else {
    upload_now();
    attempted = true;
  }
  if (attempted || sessions_changed || state_.book.save_due()) state_.book.save_unsent_sessions();
}

AgentLoop::TickEnd AgentLoop::update_step() {
  if (state_.pending_update_worker) {
    // Closed is read first: a worker sends its reply before it closes.
    const bool ended = state_.pending_update_worker->is_closed();
    auto reply = state_.pending_update_worker->try_receive();
    if (!reply && !ended) return TickEnd::wait;
    state_.pending_update_worker.reset();
    if (reply) {
      switch (reply->kind) {
        case UpdateReply::Kind::installed:
          agent_log("update: installed " + reply->text + " — restarting");
          return TickEnd::stop;
        case UpdateReply::Kind::up_to_date:
          break;
        case UpdateReply::Kind::available:
          if (state_.last_announced_version != reply->text) {
            agent_log("update: " + reply->text + " is available (" +
                      state_.update_reason.value_or("not installed") + ") — run `vantrel-agent update`");
            state_.last_announced_version = reply->text;
          }
          break;
        case UpdateReply::Kind::failed:
          agent_log("update check: " + reply->text);
          break;
      }
      return TickEnd::wait;
    }
  }

  const int64_t now = clock_.mono_ns();
  if (update_required_flag().load())
    state_.update_due_mono_ns = std::min(state_.update_due_mono_ns, now + kRequiredUpdateCheckSecs * kNsPerSec);
  if (now < state_.update_due_mono_ns) return TickEnd::wait;
  state_.update_due_mono_ns = now + kUpdateCheckSecs * kNsPerSec;
  state_.update_reason = update_reason(state_.config, services_.env, build::kUpdatePubkey);
  state_.pending_update_worker = services_.start_update_worker(!state_.update_reason.has_value());
  return TickEnd::wait;
}

int run_agent(std::ostream& err) {
  install_crash_report_hook("agent");
  start_crash_sender();

  Config config = load_config();
  if (config.device_token.empty()) {
    err << "error: not paired yet — run `vantrel-agent pair` first.\n";
    return 1;
  }

  // Lives as long as the process: the detached watcher holds it.
  static Waker* waker = new Waker();
  install_stop_signals(*waker);

  ProbeList probes = build_probes();
  for (auto& probe : probes)
    agent_log("probe " + probe->name() + " detected=" + (probe_available(*probe) ? "true" : "false"));

  AgentLoop loop(std::move(config), std::move(probes), system_clock(), default_loop_services(*waker));
  loop.run();
  return 0;
}

}  // namespace vantrel
