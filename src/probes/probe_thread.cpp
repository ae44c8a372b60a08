#include "probes/probe_thread.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "core/utf8.h"
#include "probes/registry.h"

namespace vantrel {

namespace {

struct ProcessRow {
  const char* tool;
  std::vector<std::string_view> prefixes;
};

// Its own order, not the registry's.
const std::vector<ProcessRow>& process_name_table() {
  static const std::vector<ProcessRow> rows = {
      {"claude-code", {"claude"}},
      {"cursor", {"Cursor", "Cursor Helper"}},
      {"codex", {"codex"}},
      {"opencode", {"opencode"}},
      {"copilot", {"copilot-language-server"}},
      {"claude-desktop", {"Claude"}},
      {"windsurf", {"Windsurf"}},
      {"aider", {"aider"}},
      {"ollama", {"ollama"}},
      {"gemini-cli", {"gemini"}},
  };
  return rows;
}

bool name_matches(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.size() == prefix.size()) return true;
  char next = name[prefix.size()];
  return next == ' ' || next == '.';
}

constexpr int kAvailabilityEvery = 30;

}  // namespace

ProbeTickResult probe_tick(ProbeList& probes, ProbeTickState& state) {
  if (state.passes != std::numeric_limits<uint64_t>::max()) ++state.passes;
  state.available.resize(probes.size(), false);
  if (state.passes == 1 || state.passes % kAvailabilityEvery == 0) {
    for (size_t i = 0; i < probes.size(); ++i) {
      bool available = false;
      try {
        available = probes[i]->available();
      } catch (...) {
        available = false;
      }
      state.available[i] = available;
    }
  }
  ProbeTickResult result;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (!state.available[i]) continue;
    try {
      result.scanned.push_back(probes[i]->name());
    } catch (...) {
      continue;
    }
    try {
      std::vector<SessionObservation> found = probes[i]->scan();
      result.observations.insert(result.observations.end(), std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
    } catch (...) {
      // A probe that trips over a file it doesn't understand finds nothing
      // this pass; the next pass asks it again.
    }
  }
  return result;
}

std::set<std::string> running_tools(const std::vector<platform::ProcessInfo>& processes) {
  std::set<std::string> running;
  for (const auto& process : processes) {
    std::string repaired;
    std::string_view name = process.name;
    if (!is_valid_utf8(name)) {
      repaired = make_valid_utf8(name);
      name = repaired;
    }
    for (const auto& row : process_name_table()) {
      for (std::string_view prefix : row.prefixes) {
        if (name_matches(name, prefix)) {
          running.insert(row.tool);
          break;
        }
      }
    }
  }
  return running;
}

std::vector<SessionObservation> process_observations(const std::set<std::string>& running,
                                                     const std::vector<std::string>& scanned) {
  std::vector<SessionObservation> out;
  for (const auto& tool : running) {
    if (std::find(scanned.begin(), scanned.end(), tool) != scanned.end()) continue;
    SessionObservation o;
    o.tool = tool;
    o.external_id = "proc-" + tool;
    o.source = "process";
    o.state = SessionState::Running;
    out.push_back(std::move(o));
  }
  return out;
}

ProbePass::ProbePass(ProbeList probes, std::unique_ptr<platform::ProcessList> processes, SharedAiSessions& sessions,
                     TodayCounters& today)
    : probes_(std::move(probes)), processes_(std::move(processes)), sessions_(sessions), today_(today) {
  tick_.available.assign(probes_.size(), false);
}

void ProbePass::run(const SamplerTick& tick, std::vector<SessionObservation> extension) {
  const int64_t at = tick.at_ns;
  const uint64_t credit = pass_credit(previous_at_ns_, at);

  // Observations: the tick's own, the probes', the processes', the extension's.
  std::vector<SessionObservation> observations = tick.observations;
  ProbeTickResult scanned = probe_tick(probes_, tick_);
  observations.insert(observations.end(), std::make_move_iterator(scanned.observations.begin()),
                      std::make_move_iterator(scanned.observations.end()));
  std::vector<platform::ProcessInfo> processes;
  if (processes_) {
    try {
      processes = processes_->list();
    } catch (...) {
      processes.clear();
    }
  }
  std::vector<SessionObservation> from_processes = process_observations(running_tools(processes), scanned.scanned);
  observations.insert(observations.end(), std::make_move_iterator(from_processes.begin()),
                      std::make_move_iterator(from_processes.end()));
  observations.insert(observations.end(), std::make_move_iterator(extension.begin()),
                      std::make_move_iterator(extension.end()));

  // Today's AI time.
  bool any_working = false;
  uint64_t extension_elapsed = 0;
  for (const auto& o : observations) {
    if (o.state != SessionState::Working) continue;
    any_working = true;
    if (o.source == "extension" && o.elapsed_sec) extension_elapsed = std::max(extension_elapsed, *o.elapsed_sec);
  }
  if (any_working) {
    const int64_t at_secs = epoch_secs_of(at);
    today_.last_ai_working_at.store(at_secs);
    today_rollover(today_, at_secs);
    today_.ai_today_sec.fetch_add(std::max(credit, extension_elapsed));
  }

  // The extension measures its own seconds; those replace the pass credit.
  struct ExtensionSums {
    uint64_t working = 0;
    uint64_t other = 0;
  };
  std::map<SessionKey, ExtensionSums> extension_sums;
  for (const auto& o : observations) {
    if (o.source != "extension" || !o.elapsed_sec) continue;
    ExtensionSums& sums = extension_sums[session_key(o)];
    if (o.state == SessionState::Working)
      sums.working = add_saturating(sums.working, *o.elapsed_sec);
    else
      sums.other = add_saturating(sums.other, *o.elapsed_sec);
  }

  for (const auto& merged : merge_observations(observations)) {
    bool opened = false;
    AiSession& session = find_or_open_session(live_, merged, at, &opened);
    if (!opened && merged.source == "probe") session.source = "probe";
    session.last_seen_ns = at;
    auto sums = extension_sums.find(session_key(merged));
    if (sums != extension_sums.end()) {
      session.working_sec = add_saturating(session.working_sec, sums->second.working);
      session.waiting_sec = add_saturating(session.waiting_sec, sums->second.other);
    } else {
      credit_by_state(session, merged.state, credit);
    }
    absorb_observation(session, merged);
  }

  std::vector<AiSessionOut> closed = close_unseen_sessions(live_, at);
  if (!closed.empty()) push_ai_sessions(sessions_, std::move(closed));
  previous_at_ns_ = at;
}

void ProbePass::flush() { push_ai_sessions(sessions_, drain_sessions(live_)); }

void run_ai_probes(SamplerTicks& ticks, WebAiObservations& web, SharedAiSessions& sessions, TodayCounters& today,
                   ProbeList probes, std::unique_ptr<platform::ProcessList> processes) {
  ProbePass pass(std::move(probes), std::move(processes), sessions, today);
  for (;;) {
    std::optional<std::optional<SamplerTick>> message = ticks.receive();
    if (!message) {
      pass.flush();
      return;
    }
    if (!*message) {
      web.drain();
      pass.tracking_off();
      continue;
    }
    pass.run(**message, web.drain());
  }
}

void run_ai_probes(SamplerTicks& ticks, WebAiObservations& web, SharedAiSessions& sessions, TodayCounters& today) {
  run_ai_probes(ticks, web, sessions, today, build_probes(), platform::make_system_process_list());
}

}  // namespace vantrel
