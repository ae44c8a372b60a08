// The live AI sessions and the bookkeeping steps shared by the desktop
// program's probe thread and the headless run loop: the credit of a pass,
// merging a pass's observations per session, opening, crediting and closing
// sessions, and turning a session into its outgoing record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/ai_session_record.h"
#include "probes/probe.h"

namespace vantrel {

// One live AI session.
struct AiSession {
  std::string tool;
  std::string external_id;  // reported_external_id of the opening pass
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::string source;
  uint64_t working_sec = 0;
  uint64_t waiting_sec = 0;
  uint64_t stalled_sec = 0;
  uint64_t tokens = 0;
  double cost_usd = 0.0;
  int64_t start_ns = 0;      // UTC, epoch nanoseconds
  int64_t last_seen_ns = 0;  // UTC, epoch nanoseconds

  bool operator==(const AiSession&) const = default;
};

// (tool, external id as observed).
using SessionKey = std::pair<std::string, std::string>;
using LiveSessions = std::map<SessionKey, AiSession>;

inline SessionKey session_key(const SessionObservation& o) { return {o.tool, o.external_id}; }

// Sums that stop at their largest value instead of wrapping.
uint64_t add_saturating(uint64_t a, uint64_t b);
// Stays finite: a sum beyond the largest double stops there.
double add_cost(double a, double b);

// Whole seconds of an epoch-nanosecond time, rounded down.
int64_t epoch_secs_of(int64_t epoch_ns);

// The seconds a pass credits: 30 without a previous pass, else the whole
// seconds since it, cut towards zero and held within 0..120.
uint64_t pass_credit(std::optional<int64_t> previous_ns, int64_t at_ns);

// Groups observations by session key in list order. The first of a key is
// its base and keeps its own elapsed seconds, flag and source; later ones
// add tokens and cost, lower the state to theirs when smaller and fill the
// optional texts the base lacks.
std::vector<SessionObservation> merge_observations(const std::vector<SessionObservation>& observations);

// A session's identity for the service: the observed id, "-r" and the Unix
// seconds of the pass that opened it. Both programs opening one transcript
// in one second make the same id; the spill file tells their records apart
// by the program that wrote them (core/spill.h).
std::string reported_external_id(std::string_view observed_id, int64_t opened_secs);

// The live session of the merged observation's key, opened at `at_ns` when
// there is none (`opened` tells which).
AiSession& find_or_open_session(LiveSessions& live, const SessionObservation& merged, int64_t at_ns,
                                bool* opened = nullptr);

// Adds a pass's credit by state: Working to working; WaitingUser to waiting
// and stalled; Running to waiting.
void credit_by_state(AiSession& session, SessionState state, uint64_t credit);

// Adds the observation's tokens and cost and fills the optional texts the
// session does not have yet.
void absorb_observation(AiSession& session, const SessionObservation& merged);

// The outgoing record: start and end (the last sighting) as RFC 3339 UTC,
// tokens only when not zero, cost only when greater than zero.
AiSessionOut ai_session_out(const AiSession& session);

// Removes and returns, as records, every session unseen for 120 or more
// whole seconds at `at_ns`.
std::vector<AiSessionOut> close_unseen_sessions(LiveSessions& live, int64_t at_ns);

// Removes and returns every live session as a record.
std::vector<AiSessionOut> drain_sessions(LiveSessions& live);

}  // namespace vantrel
