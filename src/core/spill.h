// pending-upload.json: the segments and AI sessions the service has not yet
// accepted, carried from one run to the next.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/segment.h"
#include "core/owned_mutex.h"
#include "core/result.h"
#include "probes/ai_session_record.h"

namespace vantrel {

inline constexpr const char* kSpillFileName = "pending-upload.json";

struct Spill {
  std::vector<Segment> segments;
  std::vector<AiSessionOut> ai_sessions;

  bool operator==(const Spill&) const = default;
};

// A rendered spill: the file's bytes, none when there is nothing to keep
// (the file is then removed), or a rendering error.
using SpillRender = Result<std::optional<std::string>>;

// Compact {"segments":[...],"ai_sessions":[...]} of the records, in the order
// they are to be replayed; nothing to keep when both lists are empty.
SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions);
SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions);
// The headless agent's kept segments with its session buffer.
SpillRender spill_kept_segments_and(const std::vector<Segment>& segments, const AiSessionBuffer& ai_sessions);

// Writes the bytes privately, or removes the file when there is nothing to
// keep; a rendering error writes and removes nothing. I/O errors are dropped.
void write_spill_file(const SpillRender& render);

// Deletes the file; a failure, a missing file included, is ignored.
void remove_spill_file();

// The process-wide lock that makes writes of the file happen one at a time.
OwnedMutex& spill_file_mutex();

// write_spill_file under the spill-file mutex.
void save_spill(const SpillRender& render);

// The same without waiting, for the failure hook: false (nothing written)
// when the mutex is busy, the calling thread holding it included.
bool try_save_spill(const SpillRender& render);

// Reads the file's text strictly: an object holding both lists (other keys
// skipped, a repeated key refused) or an array of the two lists.
Result<Spill> parse_spill(std::string_view text);

// Reads the file and deletes it in every case. A file that can't be read (or
// is not UTF-8) gives nothing silently; one that does not parse is logged
// and gives nothing.
Spill take_spill_file();

// Start-up: takes the file and appends its records to the buffers, in file
// order, without applying their caps.
void replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions);

}  // namespace vantrel
