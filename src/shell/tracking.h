// Switching tracking on and off: one operation for every surface that can
// do it (the page commands, the tray's pause item and the browser
// extension's pause and resume), so the effect never depends on who asked.
#pragma once

#include <functional>

#include "shell/app_state.h"

namespace vantrel {

// The change of a resume: tracking again when the computer is paired, the
// pause gone, nothing left to confirm.
void resume_tracking(Config& config);

// Applies `change` to the settings, takes the copy and the file snapshot
// under one hold of their lock, then writes the file. Returns the copy.
Config change_settings(SharedConfig& config, const std::function<void(Config&)>& change);

// Applies `change` to the settings under their lock, writes the changed
// settings after the lock is released and, when tracking ended off, clears
// the live streak. Returns the changed settings.
Config apply_tracking_change(SharedConfig& config, SharedActivity& activity,
                             const std::function<void(Config&)>& change);
Config apply_tracking_change(const AppState& state, const std::function<void(Config&)>& change);

}  // namespace vantrel
