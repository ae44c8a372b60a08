// The OpenCode probe: recent, unarchived sessions of OpenCode's database.
#pragma once

#include <filesystem>
#include <optional>

#include "probes/registry.h"

namespace vantrel {

// OPENCODE_DB when set (empty included), else "opencode/opencode.db" in
// XDG_DATA_HOME when set and not empty, else in home/.local/share.
std::optional<std::filesystem::path> opencode_db_path(const ProbeContext& context);

}  // namespace vantrel
