// pending-upload.json as the file both programs share: the segments and AI
// sessions the service has not yet accepted, carried from one run to the
// next. This is where the two programs meet. Every read and replacement of
// the file holds the process-wide spill mutex, then an exclusive lock on the
// data folder itself and one on "pending-upload.lock" in it (the lock that
// builds before this one take), each waited for a bounded time; a save
// that can't have both, or can't read the file, is skipped and its records
// stay in memory for the next save. A save never replaces the file with only
// its own records: it keeps every record of the file that the saving process
// does not own, and a record leaves the file only once its owner has seen it
// accepted or writes a newer state of it. A process owns the AI sessions it
// has written or replayed (by tool and external id, spill_claims.h) and, for
// the desktop program, every segment (the headless program never uploads
// segments). The file's bytes are spill_format.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/owned_mutex.h"
#include "core/records/ai_session_record.h"
#include "core/records/segment.h"
#include "core/result.h"
#include "core/spill_format.h"

namespace vantrel {

inline constexpr const char* kSpillFileName = "pending-upload.json";
// Far above what the capped buffers render to; a larger file is unusable.
inline constexpr size_t kSpillFileMaxBytes = 268435456;
inline constexpr const char* kSpillLockFileName = "pending-upload.lock";
// How long a save waits for the other program's hold of the file (and for
// this process's spill mutex) before it is skipped.
inline constexpr std::chrono::seconds kSpillLockWait{3};

// Points of a save at which a test holds one process while another acts:
// a lock found busy, a lock file of another user about to be moved aside,
// the file about to be written.
enum class SpillStep { lock_busy, move_aside, write };
using SpillStepHook = void (*)(SpillStep);
// None by default; tests set one in a process of their own.
void set_spill_step_hook(SpillStepHook hook);
void run_spill_step_hook(SpillStep step);

// Writes the bytes privately, or removes the file when there is nothing to
// keep, without any lock (tests play the other program with it); a
// rendering error writes and removes nothing.
void write_spill_file(const SpillRender& render);

// Deletes the file under both locks; a failure, a missing file or a busy
// lock included, is ignored.
void remove_spill_file();

// The process-wide lock that makes writes of the file happen one at a time.
OwnedMutex& spill_file_mutex();

// An AI session's identity across the two programs and their saves: the
// tool, the external id and the kind of the program that wrote it to the
// file ("" for a record of a build that didn't say), so that both programs
// opening one transcript in one second never own one key.
struct SpillSessionKey {
  std::string tool;
  std::string external_id;
  std::string program;
  auto operator<=>(const SpillSessionKey&) const = default;
};
// The key of a record as this process writes it.
SpillSessionKey spill_session_key(const AiSessionOut& session);
// The key of a record the file holds, `program` its writer there.
SpillSessionKey spill_session_key(const AiSessionOut& session, const std::string& program);

// Whether a save replaces the file's segments with its own (the desktop
// program) or keeps them as they are (the headless program).
enum class SpillSegments { own, keep };

// One process's own records for a save: their rendering and identities.
struct OwnSpill {
  SpillRender render;
  size_t segments_end = 0;  // where the rendered segment list's "]" stands
  size_t segment_count = 0;
  SpillPrints prints;
  std::vector<SpillSessionKey> sessions;
  SpillSegments segments = SpillSegments::own;
};
OwnSpill own_spill(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                   SpillSegments rule = SpillSegments::own);
OwnSpill own_spill(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions,
                   SpillSegments rule = SpillSegments::own);

// While the program runs a skipped save leaves the records in memory for
// the next one; at exit it loses them, and the log line says which.
enum class SpillMoment { running, exit };

// The save under both locks: the file's records this process doesn't own
// (and that `own` doesn't hold a newer state of), then `own`'s records. The
// file is removed when nothing is left; a rendering error writes nothing.
// The error says why nothing was written (also logged, with what is kept).
Status save_spill(const OwnSpill& own, SpillMoment moment = SpillMoment::running);

// The exit's save: `take` gathers the records under both locks (or, when
// they can't be had, to say what is lost), so that whatever another thread
// of this process took from the file meanwhile is in what it gathers.
// After it, saves of a running process write nothing: this one is newer.
Status save_spill_taking(const std::function<OwnSpill()>& take, SpillMoment moment = SpillMoment::exit);

// The same without waiting, for the failure hook: false (nothing written)
// when either lock is busy, the calling thread holding the mutex included.
// `moment` is exit when the failure ends the process.
bool try_save_spill(const OwnSpill& own, SpillMoment moment = SpillMoment::running);

// After the service accepted everything this process had taken: its records
// leave the file, the other program's stay. Nothing is done when `running`
// is cleared (the exit handler's spill is then the newer state).
Status drop_accepted_spill(const std::atomic<bool>& running);

// The headless program's save: its AI sessions, with the file's segments
// and every session it doesn't own.
Status save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions,
                                              SpillMoment moment = SpillMoment::running);
Status save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions,
                                              SpillMoment moment = SpillMoment::running);

// The identities this process owns in the file (tests and the failure hook).
std::vector<SpillSessionKey> owned_spill_sessions();
// Forgets them, as a new process would start (tests).
void forget_owned_spill_sessions();

// Reads the file under both locks, leaving out the AI sessions another
// running process owns (spill_claims.h) and those this process owns already;
// this process then owns the ones it got. The file stays in place: its
// records are gone from it only once they are written again or accepted by
// the service. A file read whole that is not a spill (not UTF-8, not JSON of
// a spill, too large, not a regular file) is renamed to
// "pending-upload.bad-{}.json" with a log line and gives nothing; one that
// holds two empty lists is removed. A busy lock or a failed read gives the
// error and leaves the file as it is: its records stay there, and the
// desktop program's saves, which replace the file's segments, are skipped
// until a later read succeeds. `keys`, when given, gets the file's key of
// each AI session returned.
Result<Spill> load_spill_file(std::vector<SpillSessionKey>* keys = nullptr);

// Whether this process's last read of the file failed (none since).
bool spill_file_unread();

// Start-up: loads the file and puts its records in front of the buffers,
// in file order, without applying their caps, before it lets go of the
// locks: a save that follows finds them there. False when the file could
// not be read (logged); the caller tries again later.
bool replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions);

}  // namespace vantrel
