// The settings loading both programs run at start: read config.json, keep a
// file that can't be used aside, and make the repairs the stored record may
// need (listener key, privacy_v2, server URL), saving after each one.
#pragma once

#include "core/settings.h"

namespace vantrel {

// Never fails: whatever the file holds, a usable Config comes back.
Config load_config();

}  // namespace vantrel
