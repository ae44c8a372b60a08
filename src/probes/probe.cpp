#include "probes/probe.h"

namespace vantrel {

const char* session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Working: return "Working";
    case SessionState::WaitingUser: return "WaitingUser";
    case SessionState::Running: return "Running";
  }
  return "Running";
}

void SizeWatch::observe(const std::string& id, uint64_t size, SessionObservation& obs) {
  seen_.insert(id);
  auto [slot, first] = sizes_.try_emplace(id, size);
  const bool grew = !first && size > slot->second;
  slot->second = size;
  obs.working = grew;
  obs.state = (first || grew) ? SessionState::Working : SessionState::Running;
}

void SizeWatch::end_pass() {
  std::erase_if(sizes_, [&](const auto& entry) { return seen_.count(entry.first) == 0; });
  seen_.clear();
}

}  // namespace vantrel
