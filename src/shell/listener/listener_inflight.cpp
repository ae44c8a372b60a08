#include "shell/listener/listener_inflight.h"

#include <algorithm>
#include <mutex>

namespace vantrel {

std::optional<uint64_t> ListenerInflight::admit(int64_t now_ns) {
  std::lock_guard<OwnedMutex> lock(mutex_);
  if (entries_.size() >= kHookMaxInFlight) {
    // An entry that started after now is kept.
    std::erase_if(entries_,
                  [&](const Entry& e) { return now_ns >= e.start_ns && now_ns - e.start_ns >= kHookInFlightPruneNs; });
    if (entries_.size() >= kHookMaxInFlight) return std::nullopt;
  }
  entries_.push_back(Entry{++counter_, now_ns});
  return counter_;
}

void ListenerInflight::finish(uint64_t number) {
  std::lock_guard<OwnedMutex> lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.number == number; });
}

std::vector<uint64_t> ListenerInflight::numbers() {
  std::lock_guard<OwnedMutex> lock(mutex_);
  std::vector<uint64_t> out;
  for (const Entry& e : entries_) out.push_back(e.number);
  return out;
}

}  // namespace vantrel
