// The headless program's AI-session bookkeeping: the open sessions of the
// run loop, the buffer of records waiting for upload and the spill file.
//
// It shares the session table's steps with the desktop's probe thread, but
// never upgrades a session's source and has no extension seconds.
// Everything here belongs to the run loop's thread; nothing is locked but
// the spill file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/segment.h"
#include "core/records/ai_session_record.h"
#include "core/spill.h"
#include "probes/probe.h"
#include "probes/session_table.h"

namespace vantrel {

inline constexpr size_t kUnsentSessionsCap = 10000;

// A walk over the open sessions that leaves them in place.
struct OpenSessionCursor {
  LiveSessions::const_iterator at;
  LiveSessions::const_iterator end;
};

// The next open session of the walk as a record; none at the end.
std::optional<AiSessionOut> next_session_output(OpenSessionCursor& cursor);

class SessionBook {
 public:
  // One bookkeeping pass at `now_ns` while tracking: credits, merges, opens
  // and closes sessions; closed ones go to the unsent buffer. True when a
  // session was closed.
  bool update_open_sessions(const std::vector<SessionObservation>& observations, int64_t now_ns);

  // Keeps a current copy of every open session of the primary's tool and
  // project that has worked in the unsent buffer. True when the buffer was
  // touched.
  bool checkpoint_primary_sessions(const SessionObservation& primary);

  // Every open session as a record; no session stays open.
  std::vector<AiSessionOut> drain_open_sessions();

  // Appends the records and drops the oldest beyond the cap.
  void push_unsent_sessions(std::vector<AiSessionOut> records);

  // Writes the spill file from the unsent buffer (with the file's segments
  // and the records it doesn't own), or removes it when both are empty. A
  // start-up that could not read the file takes it first. False when
  // nothing was written (logged): while running, `save_due` then asks the
  // next tick to save again; at exit the records are lost.
  bool save_unsent_sessions(SpillMoment moment = SpillMoment::running);
  bool save_due() const { return save_due_; }

  // Start-up: takes the spill file; its AI sessions become the unsent
  // buffer. The file is written back at once when anything was found. A
  // file that can't be read now is left as it is and taken by a later save.
  void replay_unsent_sessions();

  // Tracking stopped: the next pass is a first pass again.
  void clear_last_pass() { last_pass_ns_.reset(); }

  LiveSessions& open_sessions() { return open_; }
  const LiveSessions& open_sessions() const { return open_; }
  AiSessionBuffer& unsent_sessions() { return unsent_; }
  const AiSessionBuffer& unsent_sessions() const { return unsent_; }
  std::optional<int64_t> last_pass_ns() const { return last_pass_ns_; }

 private:
  void apply_cap();
  // The file's AI sessions this process doesn't have yet, into the buffer.
  bool take_spill_file();

  LiveSessions open_;
  AiSessionBuffer unsent_;
  std::optional<int64_t> last_pass_ns_;
  bool save_due_ = false;
};

}  // namespace vantrel
