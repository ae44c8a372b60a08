#include "shell/commands/status_command.h"

#include <limits>

#include "capture/app_context.h"
#include "core/connect.h"

namespace vantrel {
namespace {

// now - then, held at the 64-bit limits.
int64_t saturating_age(int64_t now, int64_t then) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return age;
}

// A ping never made is 0; one stamped in the future counts as recent.
bool recent_ping(int64_t now, int64_t ping_at) {
  return ping_at > 0 && saturating_age(now, ping_at) < kExtensionPingRecentSec;
}

ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

}  // namespace

ojson status_session_json(const StatusSnapshot& s) {
  ojson wave = ojson::array();
  for (float share : s.wave) wave.push_back(f32_json_value(share));
  ojson out = ojson::object();
  out["state"] = s.state;
  out["started_at_ms"] = s.started_at_ms ? ojson(*s.started_at_ms) : ojson(nullptr);
  out["current_app"] = optional_text(s.current_app);
  out["current_title"] = optional_text(s.current_title);
  out["streak_sec"] = s.streak_sec;
  out["wave"] = std::move(wave);
  out["pause"] = s.pause ? pause_to_json(*s.pause) : ojson(nullptr);
  return out;
}

Result<ojson> get_status_command(const CommandContext& context, const CommandArgs&) {
  const AppState& st = context.state;
  bool paired = false, tracking = false, extension_prompted = false;
  std::optional<Pause> pause;
  {
    auto config = st.config->lock();
    paired = !config->device_token.empty();
    tracking = config->tracking;
    pause = config->pause;
    extension_prompted = config->extension_prompted;
  }
  const int64_t now = context.clock->wall_secs();
  StatusSnapshot snapshot;
  {
    auto activity = st.activity->lock();
    snapshot = status_snapshot(*activity, now, paired && tracking, pause);
  }
  const bool browser_focused = paired && tracking && snapshot.current_app && is_browser(*snapshot.current_app);

  size_t buffered = 0, buffered_ai = 0, icon_count = 0;
  bool auth_failed = false, screen_access = false;
  uint64_t today_sec = 0, ai_today_sec = 0;
  int64_t last_ai_working_at = 0, keyed_ping_at = 0, ping_at = 0;
  std::string connect_state;
  std::optional<ProjectPrompt> project_prompt;
  {
    // Taken in this order and released in reverse (the shared lock order).
    auto segments = st.segments->lock();
    buffered = segments->size();
    auto ai_sessions = st.ai_sessions->lock();
    buffered_ai = ai_sessions->size();
    auth_failed = st.auth_failed->load();
    today_sec = st.today->today_sec.load();
    ai_today_sec = st.today->ai_today_sec.load();
    last_ai_working_at = st.today->last_ai_working_at.load();
    auto connect = st.connect_state->lock();
    connect_state = *connect;
    auto icons = st.icons->lock();
    icon_count = icons->size();
    screen_access = context.screen_access && context.screen_access->preflight();
    keyed_ping_at = st.extension_keyed_ping_at->load();
    ping_at = st.extension_ping_at->load();
    auto prompt = st.project_prompt->lock();
    project_prompt = *prompt;
  }
  const bool ai_active = last_ai_working_at != 0 && saturating_age(now, last_ai_working_at) < kAiActiveSec;
  const bool extension_active = recent_ping(now, keyed_ping_at);
  const bool extension_needs_key = !extension_active && recent_ping(now, ping_at);

  ojson out = ojson::object();
  out["paired"] = paired;
  out["tracking"] = tracking;
  out["buffered"] = buffered;
  out["buffered_ai"] = buffered_ai;
  out["auth_failed"] = auth_failed;
  out["today_sec"] = today_sec;
  out["ai_today_sec"] = ai_today_sec;
  out["ai_active"] = ai_active;
  out["connect_state"] = connect_state;
  out["session"] = status_session_json(snapshot);
  out["icon_count"] = icon_count;
  out["os"] = claim_os_name();  // the platform this program was built for
  out["screen_access"] = screen_access;
  out["extension_active"] = extension_active;
  out["extension_needs_key"] = extension_needs_key;
  out["browser_focused"] = browser_focused;
  out["extension_prompted"] = extension_prompted;
  out["project_prompt"] = project_prompt ? ojson{{"id", project_prompt->id}, {"name", project_prompt->name}}
                                         : ojson(nullptr);
  return out;
}

}  // namespace vantrel
