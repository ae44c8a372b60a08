// pending-upload.json: the segments and AI sessions the service has not yet
// accepted, carried from one run to the next. Both programs read and replace
// the file; each does so holding the process-wide spill mutex and then an
// exclusive lock on "pending-upload.lock" beside it, so one program never
// replaces what the other has just written without having read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/segment.h"
#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/records/ai_session_record.h"

namespace vantrel {

inline constexpr const char* kSpillFileName = "pending-upload.json";
// Far above what the capped buffers render to; a larger file is unusable.
inline constexpr size_t kSpillFileMaxBytes = 268435456;
inline constexpr const char* kSpillLockFileName = "pending-upload.lock";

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
// keep; a rendering error writes and removes nothing. A failed write is
// logged; the file then keeps what it held.
void write_spill_file(const SpillRender& render);

// Deletes the file under the lock shared with the other program; a failure,
// a missing file included, is ignored.
void remove_spill_file();

// The process-wide lock that makes writes of the file happen one at a time.
OwnedMutex& spill_file_mutex();

// write_spill_file under both locks.
void save_spill(const SpillRender& render);

// The same without waiting, for the failure hook: false (nothing written)
// when either lock is busy, the calling thread holding the mutex included.
bool try_save_spill(const SpillRender& render);

// The headless program's save: its AI sessions, with the segments the file
// holds at this moment (the desktop's, which this program never uploads),
// read and written under both locks. Both lists empty removes the file.
void save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions);
void save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions);

// Reads the file's text strictly: an object holding both lists (other keys
// skipped, a repeated key refused) or an array of the two lists.
Result<Spill> parse_spill(std::string_view text);

// Reads the file under both locks. It stays in place: its records are gone
// from it only once they are written again or accepted by the service. A
// file that can't be used (unreadable, not UTF-8, not a spill) is renamed to
// "pending-upload.bad-{}.json" with a log line and gives nothing; one that
// holds two empty lists is removed.
Spill load_spill_file();

// Start-up: loads the file and appends its records to the buffers, in file
// order, without applying their caps.
void replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions);

}  // namespace vantrel
