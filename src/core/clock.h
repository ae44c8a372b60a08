// One clock interface for wall and monotonic time, injected wherever timing
// matters to a test.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantrel {

inline constexpr int64_t kNsPerSec = 1'000'000'000;

// Division rounded towards minus infinity, for a positive divisor.
inline constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch (UTC).
  virtual int64_t wall_ns() const = 0;
  // Nanoseconds on a clock that never goes backwards.
  virtual int64_t mono_ns() const = 0;

  int64_t wall_secs() const { return floor_div(wall_ns(), kNsPerSec); }
  int64_t wall_ms() const { return floor_div(wall_ns(), 1'000'000); }
  int64_t mono_ms() const { return mono_ns() / 1'000'000; }
};

// The real clocks of the system.
const Clock& system_clock();

// A clock that moves only when told to: for tests and simulations.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t wall_ns = 1'700'000'000'000'000'000, int64_t mono_ns = 1'000'000'000)
      : wall_(wall_ns), mono_(mono_ns) {}
  int64_t wall_ns() const override { return wall_.load(); }
  int64_t mono_ns() const override { return mono_.load(); }
  void set_wall_ns(int64_t v) { wall_.store(v); }
  void set_wall_secs(int64_t s) { wall_.store(s * kNsPerSec); }
  // Moves both clocks forward together.
  void advance_ns(int64_t d) {
    wall_.fetch_add(d);
    mono_.fetch_add(d);
  }
  void advance_secs(int64_t s) { advance_ns(s * kNsPerSec); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

}  // namespace vantrel
