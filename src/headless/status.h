// "status": the settings, the update state and one probe pass.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "probes/probe.h"

namespace vantrel {

// Prints the report on `out` with the given probes (the real ones by
// default); always succeeds.
int print_status(std::ostream& out);
int print_status(std::ostream& out, ProbeList probes);

// The value of the "updates:" line from the built-in updater key, the
// auto_update setting and VANTREL_NO_AUTO_UPDATE.
std::string updates_mode(std::string_view updater_key, bool auto_update,
                         const std::optional<std::string>& no_auto_update_env);

}  // namespace vantrel
