#include "core/records/live_status.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr int64_t kStreakEndsAfterSec = 899;
constexpr int64_t kIdleAfterSec = 60;
constexpr uint32_t kSecondsPerMinute = 60;

int64_t minute_of(int64_t secs) {
  int64_t q = secs / 60;
  if (secs % 60 != 0 && secs < 0) --q;
  return q;
}

std::string valid(const std::string& text) { return is_valid_utf8(text) ? text : make_valid_utf8(text); }

}  // namespace

void note_activity(ActivityState& s, int64_t now, const std::optional<ActivityWindow>& window, bool idle) {
  const bool active = window && !idle;
  if (active) {
    if (!s.streak_start) s.streak_start = now;
    s.last_active = now;
    const int64_t minute = minute_of(now);
    if (!s.minutes.empty() && s.minutes.back().minute == minute) {
      if (s.minutes.back().seconds < kSecondsPerMinute) ++s.minutes.back().seconds;
    } else {
      s.minutes.push_back({minute, 1});
    }
    while (!s.minutes.empty() && s.minutes.front().minute <= minute - static_cast<int64_t>(kWaveMinutes))
      s.minutes.pop_front();
  } else if (s.last_active && now - *s.last_active > kStreakEndsAfterSec) {
    clear_live_streak(s);
  }

  if (window) {
    std::string app = valid(window->app_name);
    if (!s.current_app || *s.current_app != app || (!s.app_since && active)) {
      s.current_app = std::move(app);
      s.app_since = now;
    }
    s.current_title = window->window_title ? valid(*window->window_title) : std::string();
  } else {
    // Nothing recorded this tick: no application is the current one, and
    // the next one seen starts its time afresh.
    s.current_app.reset();
    s.current_title.reset();
    s.app_since.reset();
  }
}

void clear_live_streak(ActivityState& s) {
  s.streak_start.reset();
  s.last_active.reset();
  s.app_since.reset();
}

StatusSnapshot status_snapshot(const ActivityState& s, int64_t now, bool tracking, const std::optional<Pause>& pause) {
  StatusSnapshot out;
  if (tracking) {
    const bool idle = !s.streak_start || (s.last_active && now - *s.last_active >= kIdleAfterSec);
    out.state = idle ? "idle" : "active";
  } else if (pause) {
    out.state = pause->reason == "stopped" ? "stopped" : "paused";
  } else {
    out.state = "off";
  }
  if (s.streak_start) out.started_at_ms = *s.streak_start * 1000;
  if (s.streak_start && s.app_since) out.streak_sec = std::max<int64_t>(0, now - *s.app_since);
  const int64_t first = minute_of(now) - static_cast<int64_t>(kWaveMinutes) + 1;
  for (const auto& m : s.minutes) {
    const int64_t i = m.minute - first;
    if (i >= 0 && i < static_cast<int64_t>(kWaveMinutes))
      out.wave[static_cast<size_t>(i)] = static_cast<float>(m.seconds) / 60.0f;
  }
  out.current_app = s.current_app;
  out.current_title = s.current_title;
  out.pause = pause;
  return out;
}

ojson extension_status(SharedActivity& activity, const Config& config, const Clock& clock) {
  const int64_t now = clock.wall_secs();
  StatusSnapshot snap;
  {
    auto locked = activity.lock();
    snap = status_snapshot(*locked, now, config.tracking && !config.device_token.empty(), config.pause);
  }
  ojson out = ojson::object();
  out["state"] = snap.state;
  out["until"] = config.pause && config.pause->until ? ojson(*config.pause->until) : ojson(nullptr);
  return out;
}

void set_pause(Config& config, std::optional<uint32_t> minutes, int64_t now) {
  config.tracking = false;
  Pause p;
  if (minutes) {
    p.reason = *minutes == 60 ? std::string("1hour") : std::to_string(*minutes) + "min";
    p.until = now + static_cast<int64_t>(*minutes) * 60;
  } else {
    p.reason = "manual";
  }
  p.at = now;
  config.pause = std::move(p);
}

std::string f32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

ojson f32_json_value(float value) {
  if (!std::isfinite(value)) return ojson(nullptr);
  // The double nearest to the float's shortest decimal prints as that decimal.
  // from_chars, unlike strtod, ignores the process locale.
  const std::string text = f32_json_text(value);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return ojson(d);
}

}  // namespace vantrel
