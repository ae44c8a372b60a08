#include "probes/session_table.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/time_format.h"

namespace vantrel {

namespace {
constexpr int64_t kCloseAfterSecs = 120;
}  // namespace

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

double add_cost(double a, double b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  double sum = a + b;
  if (std::isinf(sum)) return std::copysign(DBL_MAX, sum);
  if (std::isnan(sum)) return 0.0;  // +max and -max saturated against each other
  return sum;
}

int64_t epoch_secs_of(int64_t epoch_ns) {
  int64_t q = epoch_ns / kNsPerSec;
  return (epoch_ns % kNsPerSec != 0 && epoch_ns < 0) ? q - 1 : q;
}

uint64_t pass_credit(std::optional<int64_t> previous_ns, int64_t at_ns) {
  if (!previous_ns) return 30;
  // Differences of far-apart times would overflow; they are clamped anyway.
  if (at_ns <= *previous_ns) return 0;
  uint64_t diff = static_cast<uint64_t>(at_ns) - static_cast<uint64_t>(*previous_ns);
  uint64_t secs = diff / static_cast<uint64_t>(kNsPerSec);
  return secs > 120 ? 120 : secs;
}

std::vector<SessionObservation> merge_observations(const std::vector<SessionObservation>& observations) {
  std::vector<SessionObservation> merged;
  std::map<SessionKey, size_t> index;
  for (const auto& o : observations) {
    auto [it, fresh] = index.try_emplace(session_key(o), merged.size());
    if (fresh) {
      merged.push_back(o);
      continue;
    }
    SessionObservation& base = merged[it->second];
    base.tokens = add_saturating(base.tokens, o.tokens);
    base.cost_usd = add_cost(base.cost_usd, o.cost_usd);
    if (o.state < base.state) base.state = o.state;
    if (!base.project_path && o.project_path) base.project_path = o.project_path;
    if (!base.model && o.model) base.model = o.model;
    if (!base.title && o.title) base.title = o.title;
  }
  return merged;
}

std::string reported_external_id(std::string_view observed_id, int64_t opened_secs) {
  std::string out;
  out.reserve(observed_id.size() + 24);
  out.append(observed_id).append("-r").append(std::to_string(opened_secs));
  return out;
}

AiSession& find_or_open_session(LiveSessions& live, const SessionObservation& merged, int64_t at_ns, bool* opened) {
  auto [it, fresh] = live.try_emplace(session_key(merged));
  if (fresh) {
    AiSession& s = it->second;
    s.tool = merged.tool;
    s.external_id = reported_external_id(merged.external_id, epoch_secs_of(at_ns));
    s.source = merged.source;
    s.start_ns = at_ns;
    s.last_seen_ns = at_ns;
  }
  if (opened != nullptr) *opened = fresh;
  return it->second;
}

void credit_by_state(AiSession& session, SessionState state, uint64_t credit) {
  switch (state) {
    case SessionState::Working:
      session.working_sec = add_saturating(session.working_sec, credit);
      break;
    case SessionState::WaitingUser:
      session.waiting_sec = add_saturating(session.waiting_sec, credit);
      session.stalled_sec = add_saturating(session.stalled_sec, credit);
      break;
    case SessionState::Running:
      session.waiting_sec = add_saturating(session.waiting_sec, credit);
      break;
  }
}

void absorb_observation(AiSession& session, const SessionObservation& merged) {
  session.tokens = add_saturating(session.tokens, merged.tokens);
  session.cost_usd = add_cost(session.cost_usd, merged.cost_usd);
  if (!session.project_path && merged.project_path) session.project_path = merged.project_path;
  if (!session.model && merged.model) session.model = merged.model;
  if (!session.title && merged.title) session.title = merged.title;
}

AiSessionOut ai_session_out(const AiSession& session) {
  AiSessionOut out;
  out.tool = session.tool;
  out.start = rfc3339_from_ns(session.start_ns);
  out.end = rfc3339_from_ns(session.last_seen_ns);
  out.working_sec = session.working_sec;
  out.waiting_sec = session.waiting_sec;
  out.stalled_sec = session.stalled_sec;
  out.source = session.source;
  out.external_id = session.external_id;
  out.project_path = session.project_path;
  out.model = session.model;
  if (session.tokens != 0) out.tokens = session.tokens;
  if (session.cost_usd > 0.0) out.cost_usd = session.cost_usd;
  out.title = session.title;
  return out;
}

std::vector<AiSessionOut> close_unseen_sessions(LiveSessions& live, int64_t at_ns) {
  std::vector<AiSessionOut> closed;
  for (auto it = live.begin(); it != live.end();) {
    const int64_t last = it->second.last_seen_ns;
    // Whole seconds cut towards zero; a sighting after `at_ns` is never stale.
    bool stale = at_ns > last &&
                 (static_cast<uint64_t>(at_ns) - static_cast<uint64_t>(last)) / static_cast<uint64_t>(kNsPerSec) >=
                     static_cast<uint64_t>(kCloseAfterSecs);
    if (stale) {
      closed.push_back(ai_session_out(it->second));
      it = live.erase(it);
    } else {
      ++it;
    }
  }
  return closed;
}

std::vector<AiSessionOut> drain_sessions(LiveSessions& live) {
  std::vector<AiSessionOut> out;
  out.reserve(live.size());
  for (const auto& [key, session] : live) out.push_back(ai_session_out(session));
  live.clear();
  return out;
}

}  // namespace vantrel
