// The extension listener's table of requests in flight: at most a few are
// admitted at once, and an entry that has been there for 30 s may make room
// for a newcomer (its thread is not stopped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/owned_mutex.h"

namespace vantrel {

inline constexpr size_t kHookMaxInFlight = 8;
inline constexpr int64_t kHookInFlightPruneNs = 30LL * 1'000'000'000;

class ListenerInflight {
 public:
  // The new entry's request number (1, 2, ... never reused), or none when
  // the table is full. `now_ns` is monotonic.
  std::optional<uint64_t> admit(int64_t now_ns);
  // Removes the entry of a request that has ended.
  void finish(uint64_t number);
  // The request numbers in the table, in order of admission.
  std::vector<uint64_t> numbers();

 private:
  struct Entry {
    uint64_t number;
    int64_t start_ns;
  };
  OwnedMutex mutex_;
  std::vector<Entry> entries_;
  uint64_t counter_ = 0;
};

}  // namespace vantrel
