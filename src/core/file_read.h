// Reading whole files with the system's error kept, so callers can tell a
// missing file (ENOENT) from one that can't be read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include <tl/expected.hpp>

namespace vantrel {

// The whole file, or the errno of the failure. A file larger than
// `max_bytes` fails with EFBIG.
tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                               size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace vantrel
