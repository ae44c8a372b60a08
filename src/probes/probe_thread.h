// The AI-session probe thread: one pass per sampler tick scans the probes,
// checks the running processes, takes the browser extension's observations,
// credits the live sessions and closes those unseen for 120 s into records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records/today_counters.h"
#include "core/channel.h"
#include "platform/platform.h"
#include "core/records/ai_session_record.h"
#include "probes/probe.h"
#include "probes/session_table.h"

namespace vantrel {

// ---- The probe scan, shared with the headless program ----

// Kept by the caller between passes.
struct ProbeTickState {
  std::vector<bool> available;  // one flag per probe, false until asked
  uint64_t passes = 0;          // stops at its largest value
};

struct ProbeTickResult {
  std::vector<SessionObservation> observations;  // concatenated, registry order
  std::vector<std::string> scanned;              // names of the probes whose flag is set
};

// Counts the pass; on pass 1 and every multiple of 30 asks every probe
// whether it is available; scans each available probe in order. A probe that
// throws counts as unavailable (when asked) or as finding nothing (when
// scanned) for that pass.
ProbeTickResult probe_tick(ProbeList& probes, ProbeTickState& state);

// ---- The process check ----

// Tool ids whose processes run: a name matches a prefix when it begins with
// it and ends there or goes on with " " or ".".
std::set<std::string> running_tools(const std::vector<platform::ProcessInfo>& processes);

// One "process" observation ("proc-{tool}", Running) for each running tool
// that no probe scanned in this pass.
std::vector<SessionObservation> process_observations(const std::set<std::string>& running,
                                                     const std::vector<std::string>& scanned);

// ---- The thread ----

// What the sampler sends every 30th tick while tracking.
struct SamplerTick {
  std::vector<SessionObservation> observations;  // derived from the screen, often none
  int64_t at_ns = 0;                             // the tick's time, UTC epoch nanoseconds
};

// Room for one message; none (nullopt) while tracking is off.
using SamplerTicks = Channel<std::optional<SamplerTick>>;
inline constexpr size_t kSamplerTicksCapacity = 1;
// Unbounded; one "extension" observation per message.
using WebAiObservations = Channel<SessionObservation>;

// The thread's state and its pass; owned by one thread, nothing locked but
// the records buffer inside push_ai_sessions.
class ProbePass {
 public:
  ProbePass(ProbeList probes, std::unique_ptr<platform::ProcessList> processes, SharedAiSessions& sessions,
            TodayCounters& today);

  // One pass at `tick.at_ns` with the extension's waiting observations.
  void run(const SamplerTick& tick, std::vector<SessionObservation> extension);
  // A none message: the next pass is a first pass again.
  void tracking_off() { previous_at_ns_.reset(); }
  // Every live session becomes a record, in one push (made also when empty).
  void flush();

  const LiveSessions& live() const { return live_; }
  const ProbeTickState& tick_state() const { return tick_; }

 private:
  ProbeList probes_;
  std::unique_ptr<platform::ProcessList> processes_;
  SharedAiSessions& sessions_;
  TodayCounters& today_;
  ProbeTickState tick_;
  std::optional<int64_t> previous_at_ns_;
  LiveSessions live_;
};

// The thread body: builds the ten probes and the system process list, then
// runs a pass per tick until `ticks` closes, when it flushes and returns.
void run_ai_probes(SamplerTicks& ticks, WebAiObservations& web, SharedAiSessions& sessions, TodayCounters& today);

// The same with probes and process list of the caller's choosing.
void run_ai_probes(SamplerTicks& ticks, WebAiObservations& web, SharedAiSessions& sessions, TodayCounters& today,
                   ProbeList probes, std::unique_ptr<platform::ProcessList> processes);

}  // namespace vantrel
