// The one reader for files another program or the user controls (manifests,
// desktop entries, icons, transcripts, config.json, pending-upload.json).
// A FIFO, a device or a socket standing where a file is expected must never
// block a thread or feed it without end, so every read here opens without
// waiting, accepts regular files only and stops at a size cap the caller
// has to name. Callers keep the system's error, so a missing file (ENOENT)
// can be told from one that can't be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace vantrel {

// Errno given for a path that names something other than a regular file.
inline constexpr int kNotRegularFile = EINVAL;

// Opens a regular file for reading without waiting on a writer: the
// descriptor, or the errno (kNotRegularFile for a FIFO, a device, a socket
// or a folder). The caller closes it.
tl::expected<int, int> open_regular_file(const std::filesystem::path& path);

// The whole file, or the errno of the failure. A file larger than
// `max_bytes` fails with EFBIG.
tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path, size_t max_bytes);

// Up to `max_bytes` of the file from `offset` on (fewer at its end); none
// when it can't be opened as a regular file or read.
std::optional<std::string> read_file_part(const std::filesystem::path& path, uint64_t offset, uint64_t max_bytes);

// Up to `size` bytes from `offset` into `buffer`: the count read, or the
// errno. Repeats short reads until `size` or the end of the file.
tl::expected<size_t, int> read_file_into(const std::filesystem::path& path, uint64_t offset, char* buffer,
                                         size_t size);

}  // namespace vantrel
