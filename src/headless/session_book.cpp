#include "headless/session_book.h"

#include <set>
#include <string>
#include <utility>

#include "core/agent_log.h"
#include "core/record_stream.h"
#include "core/spill.h"

namespace vantrel {

std::optional<AiSessionOut> next_session_output(OpenSessionCursor& cursor) {
  if (cursor.at == cursor.end) return std::nullopt;
  AiSessionOut out = ai_session_out(cursor.at->second);
  ++cursor.at;
  return out;
}

bool SessionBook::update_open_sessions(const std::vector<SessionObservation>& observations, int64_t now_ns) {
  const uint64_t credit = pass_credit(last_pass_ns_, now_ns);
  for (const auto& merged : merge_observations(observations)) {
    AiSession& session = find_or_open_session(open_, merged, now_ns);
    session.last_seen_ns = now_ns;
    credit_by_state(session, merged.state, credit);
    absorb_observation(session, merged);
  }
  auto closed = close_unseen_sessions(open_, now_ns);
  const bool any_closed = !closed.empty();
  if (any_closed) push_unsent_sessions(std::move(closed));
  last_pass_ns_ = now_ns;
  return any_closed;
}

bool SessionBook::checkpoint_primary_sessions(const SessionObservation& primary) {
  OpenSessionCursor cursor{open_.cbegin(), open_.cend()};
  if (cursor.at == cursor.end) return false;
  while (auto record = next_session_output(cursor)) {
    if (record->tool != primary.tool || record->project_path != primary.project_path || record->working_sec == 0)
      continue;
    bool replaced = false;
    for (auto it = unsent_.rbegin(); it != unsent_.rend(); ++it) {
      if (it->tool == record->tool && it->external_id == record->external_id && it->start == record->start) {
        *it = std::move(*record);
        replaced = true;
        break;
      }
    }
    if (!replaced) unsent_.push_back(std::move(*record));
  }
  apply_cap();
  return true;
}

std::vector<AiSessionOut> SessionBook::drain_open_sessions() { return drain_sessions(open_); }

void SessionBook::push_unsent_sessions(std::vector<AiSessionOut> records) {
  for (auto& record : records) unsent_.push_back(std::move(record));
  apply_cap();
}

void SessionBook::apply_cap() {
  if (unsent_.size() <= kUnsentSessionsCap) return;
  const size_t surplus = unsent_.size() - kUnsentSessionsCap;
  unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(surplus));
  agent_log("buffer cap hit: dropped " + std::to_string(surplus) + " oldest AI session(s)");
}

bool SessionBook::save_unsent_sessions(SpillMoment moment) {
  // What keeps the file from being read keeps it from being written too.
  if (moment == SpillMoment::running && spill_file_unread() && !take_spill_file()) {
    save_due_ = true;
    return false;
  }
  const bool saved = static_cast<bool>(save_ai_sessions_keeping_file_segments(unsent_, moment));
  save_due_ = !saved;
  release_freed_memory();
  return saved;
}

bool SessionBook::take_spill_file() {
  // The file stays as it is until this program's next save replaces it.
  std::vector<SpillSessionKey> keys;
  Result<Spill> spill = load_spill_file(&keys);
  if (!spill) {
    agent_log("spill file not read (" + spill.error() + ") — its records stay in it until it can be read");
    return false;
  }
  // Read late, the file holds an older state of a session this run took
  // since: the buffered one stays, the file's is left out.
  std::set<SpillSessionKey> buffered;
  for (const auto& s : unsent_) buffered.insert(spill_session_key(s));
  size_t count = 0;
  for (size_t i = 0; i < spill->ai_sessions.size(); ++i) {
    if (buffered.count(keys[i]) != 0) continue;
    unsent_.push_back(std::move(spill->ai_sessions[i]));
    ++count;
  }
  if (count != 0) agent_log("replaying " + std::to_string(count) + " unsent AI session(s) from the last run");
  return true;
}

void SessionBook::replay_unsent_sessions() {
  if (take_spill_file() && !unsent_.empty()) save_unsent_sessions();
}

}  // namespace vantrel
