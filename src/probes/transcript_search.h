// Finding the transcripts that coding assistants wrote to recently, without
// opening any of them: a depth-limited walk for files of one name pattern
// modified within the last ten minutes, the folders that hold such files, a
// stable id per transcript path and a filter for repeated ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace vantrel {

// How recent a transcript's last change must be to count (seconds).
inline constexpr int64_t kTranscriptRecentSec = 600;

// One hit of a walk.
struct TranscriptFile {
  std::filesystem::path path;  // the walked folder joined with the sub-folders and the file name
  uint64_t size = 0;           // the entry's own size (a symbolic link's own, not its target's)
  std::string id;              // transcript_id(path)
};

// Appends to `out` the files below `folder` modified within the last 600 s
// before `now_ns` (wall clock, nanoseconds since the epoch): with
// `exact_name` those named exactly so, else those with the extension
// "jsonl". Sub-folders are entered depth-first in listing order while
// `depth` <= `max_depth`; version-control, build, dependency and cache
// folders never, dot-folders other than ".aider" not when `skip_hidden`.
// Reports nothing: what can't be listed or read gives no hit.
void walk_transcripts(const std::filesystem::path& folder, uint32_t depth, uint32_t max_depth, int64_t now_ns,
                      const std::optional<std::string>& exact_name, bool skip_hidden,
                      std::vector<TranscriptFile>& out);

// The folders that directly hold at least one recent transcript below
// `root` (walked to `max_depth`, no exact name, hidden folders entered),
// each once, in the order of their first hit. `now` is read once.
std::vector<std::filesystem::path> find_transcript_dirs(const std::filesystem::path& root, uint32_t max_depth,
                                                        const Clock& clock = system_clock());

// 16 lowercase hexadecimal digits: the 64-bit FNV-1a hash of the path as
// UTF-8 text with every "\" written as "/".
std::string transcript_id(const std::filesystem::path& path);

// The list without every element whose id occurred earlier in it.
std::vector<TranscriptFile> dedupe_by_key(std::vector<TranscriptFile> files);

// `path` as a hit when its metadata can be read (following a symbolic link
// or not), its modification time can be represented and lies within the
// recent window before `now_ns`: not after it and at most 600 s before it
// (600 s exactly still counts).
std::optional<TranscriptFile> recent_transcript_file(const std::filesystem::path& path, int64_t now_ns,
                                                     bool follow_links);

// Whether a file name's extension (what follows its last ".", when that is
// not its first character) is "jsonl".
bool has_jsonl_extension(std::string_view name);

// Whether `path`, following symbolic links, is a directory.
bool is_directory_following_links(const std::filesystem::path& path);

}  // namespace vantrel
