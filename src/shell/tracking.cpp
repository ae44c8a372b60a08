#include "shell/tracking.h"

namespace vantrel {

void resume_tracking(Config& c) {
  c.tracking = !c.device_token.empty();
  c.pause.reset();
  c.confirm_pending = false;
}

Config change_settings(SharedConfig& config, const std::function<void(Config&)>& change) {
  Config copy;
  ConfigSnapshot snapshot;
  {
    auto locked = config.lock();
    change(*locked);
    copy = *locked;
    snapshot = serialize_config(copy);
  }
  save_config(snapshot);
  return copy;
}

Config apply_tracking_change(SharedConfig& config, SharedActivity& activity,
                             const std::function<void(Config&)>& change) {
  Config copy = change_settings(config, change);
  if (!copy.tracking) {
    auto live = activity.lock();
    clear_live_streak(*live);
  }
  return copy;
}

Config apply_tracking_change(const AppState& state, const std::function<void(Config&)>& change) {
  return apply_tracking_change(*state.config, *state.activity, change);
}

}  // namespace vantrel
