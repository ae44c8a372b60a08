// The Windsurf probe: workspaces whose state database changed recently, with
// growth meaning the assistant is at work.
#pragma once

#include <filesystem>
#include <optional>

#include "probes/registry.h"

namespace vantrel {

// home / "Library/Application Support/Windsurf/User/workspaceStorage".
std::optional<std::filesystem::path> windsurf_workspace_storage(const ProbeContext& context);

}  // namespace vantrel
