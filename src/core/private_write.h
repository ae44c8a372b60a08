// Replaces a whole file so that a reader never sees half of it and nobody
// but the user can read it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace vantrel {

// Writes `bytes` to `path` + ".tmp" (mode 0600, forced), flushes it in full
// to stable storage and renames it over `path`. The error is the system's
// text of the first step that failed; the target is then untouched.
Status write_file_privately(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantrel
