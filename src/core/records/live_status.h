// The live picture every status surface shows: the activity the sampler
// keeps, the snapshot read from it, the browser extension's short form, and
// the pause shared by every surface.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/owned_mutex.h"
#include "core/settings.h"
#include "core/strict_json.h"

namespace vantrel {

inline constexpr size_t kWaveMinutes = 30;

// Active ticks counted in one minute (minute = epoch seconds / 60).
struct MinuteActivity {
  int64_t minute = 0;
  uint32_t seconds = 0;  // 1 to 60

  bool operator==(const MinuteActivity&) const = default;
};

struct ActivityState {
  std::optional<int64_t> streak_start;  // epoch seconds
  std::optional<int64_t> last_active;   // epoch seconds of the last active tick
  std::optional<int64_t> app_since;     // since when the current app is in front
  std::deque<MinuteActivity> minutes;   // oldest first, one entry per minute
  std::optional<std::string> current_app;
  std::optional<std::string> current_title;  // empty when the window had none
};

using SharedActivity = Guarded<ActivityState>;

// The front window of one sampled tick.
struct ActivityWindow {
  std::string app_name;
  std::optional<std::string> window_title;
};

struct StatusSnapshot {
  std::string state;  // "active", "idle", "paused", "stopped" or "off"
  std::optional<int64_t> started_at_ms;
  std::optional<std::string> current_app;
  std::optional<std::string> current_title;
  int64_t streak_sec = 0;
  std::array<float, kWaveMinutes> wave{};  // share of each minute, oldest first
  std::optional<Pause> pause;
};

// The sampler's per-tick update; `window` is none when the tick had no sample,
// which leaves no current app or title. Call under the activity lock.
void note_activity(ActivityState& state, int64_t now_secs, const std::optional<ActivityWindow>& window, bool idle);

// Ends the current streak; the app, title and minute counts stay.
void clear_live_streak(ActivityState& state);

// The picture at `now_secs`. `tracking` is whether tracking is on (and, for
// the status command and the extension, a device token is stored).
StatusSnapshot status_snapshot(const ActivityState& state, int64_t now_secs, bool tracking,
                               const std::optional<Pause>& pause);

// {"state", "until"} for the browser extension, from a copy of the settings.
// Takes the activity lock itself; the caller must not hold the config lock.
ojson extension_status(SharedActivity& activity, const Config& config, const Clock& clock = system_clock());

// Switches tracking off and stores a new pause ("1hour", "{}min" or
// "manual"). The caller holds the config lock, saves, and clears the streak.
void set_pause(Config& config, std::optional<uint32_t> minutes, int64_t now_secs);

// A 32-bit float as JSON: the shortest decimal that reads back as the same
// float, whole values with ".0" (1/60 -> 0.016666668, 1 -> 1.0); "null" when
// not finite.
std::string f32_json_text(float value);
// The same as a JSON value: a number that dump_json writes as f32_json_text.
ojson f32_json_value(float value);

}  // namespace vantrel
