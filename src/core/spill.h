// pending-upload.json: the segments and AI sessions the service has not yet
// accepted, carried from one run to the next. Both programs read and replace
// the file, each holding the process-wide spill mutex and then an exclusive
// lock on "pending-upload.lock" beside it. The programs may run side by side
// on one data folder, so a save never replaces the file with only its own
// records: it keeps every record of the file that the saving process does
// not own, and a record leaves the file only once its owner has seen it
// accepted or writes a newer state of it. A process owns the AI sessions it
// has written or replayed (by tool and external id) and, for the desktop
// program, every segment (the headless program never uploads segments).
#pragma once

#include <atomic>
#include <compare>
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

// Writes the bytes privately, or removes the file when there is nothing to
// keep; a rendering error writes and removes nothing. A failed write is
// logged; the file then keeps what it held.
void write_spill_file(const SpillRender& render);

// Deletes the file under the lock shared with the other program; a failure,
// a missing file included, is ignored.
void remove_spill_file();

// The process-wide lock that makes writes of the file happen one at a time.
OwnedMutex& spill_file_mutex();

// An AI session's identity across the two programs and their saves.
struct SpillSessionKey {
  std::string tool;
  std::string external_id;
  auto operator<=>(const SpillSessionKey&) const = default;
};
SpillSessionKey spill_session_key(const AiSessionOut& session);

// Whether a save replaces the file's segments with its own (the desktop
// program) or keeps them as they are (the headless program).
enum class SpillSegments { own, keep };

// One process's own records for a save: their rendering and identities.
struct OwnSpill {
  SpillRender render;
  size_t segments_end = 0;  // where the rendered segment list's "]" stands
  std::vector<SpillSessionKey> sessions;
  SpillSegments segments = SpillSegments::own;
};
OwnSpill own_spill(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                   SpillSegments rule = SpillSegments::own);
OwnSpill own_spill(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions,
                   SpillSegments rule = SpillSegments::own);

// The save under both locks: the file's records this process doesn't own
// (and that `own` doesn't hold a newer state of), then `own`'s records. The
// file is removed when nothing is left; a rendering error writes nothing.
void save_spill(const OwnSpill& own);

// The same without waiting, for the failure hook: false (nothing written)
// when either lock is busy, the calling thread holding the mutex included.
bool try_save_spill(const OwnSpill& own);

// After the service accepted everything this process had taken: its records
// leave the file, the other program's stay. Nothing is done when `running`
// is cleared (the exit handler's spill is then the newer state).
void drop_accepted_spill(const std::atomic<bool>& running);

// The headless program's save: its AI sessions, with the file's segments
// and every session it doesn't own.
void save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions);
void save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions);

// The identities this process owns in the file (tests and the failure hook).
std::vector<SpillSessionKey> owned_spill_sessions();
// Forgets them, as a new process would start (tests).
void forget_owned_spill_sessions();

// Reads the file's text strictly: an object holding both lists (other keys
// skipped, a repeated key refused) or an array of the two lists.
Result<Spill> parse_spill(std::string_view text);

// Reads the file under both locks, leaving out the AI sessions another
// running process owns (spill_claims.h); this process then owns the ones it
// got. The file stays in place: its records are gone from it only once they
// are written again or accepted by the service. A
// file that can't be used (unreadable, not UTF-8, not a spill) is renamed to
// "pending-upload.bad-{}.json" with a log line and gives nothing; one that
// holds two empty lists is removed.
Spill load_spill_file();

// Start-up: loads the file and appends its records to the buffers, in file
// order, without applying their caps.
void replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions);

}  // namespace vantrel
