#include "core/spill.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/agent_log.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/spill_claims.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline wait_deadline() { return std::chrono::steady_clock::now() + kSpillLockWait; }

// Short pauses between attempts: a save ends soon after the other holder
// lets go, and a stopped holder costs a few hundred checks at most.
template <class Attempt>
bool attempt_until(std::optional<Deadline> until, Attempt&& attempt) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (attempt()) return true;
    if (!until) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= *until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string wait_text() { return std::to_string(kSpillLockWait.count()) + " s"; }

// What this process knows of the file; guarded by the spill mutex. It
// belongs to one file: another data folder (another HOME) owns nothing.
struct FileState {
  std::string file;
  std::set<SpillSessionKey> owned;
};
// Set when the last read of the file failed, cleared by one that succeeds.
std::atomic<bool> g_unread{false};

FileState& file_state() {
  static FileState state;
  const std::string file = data_file(kSpillFileName).string();
  if (file != state.file) {
    state = {file, {}};
    g_unread = false;
  }
  return state;
}

// The spill mutex, then the lock shared with the other program: an
// exclusive flock on the lock file, released when the descriptor closes (a
// killed holder included). Without `until` neither is waited for. A lock
// file that can't be opened or locked is an error like a busy one: the file
// is never touched unlocked.
class SpillLocks {
 public:
  explicit SpillLocks(std::optional<Deadline> until) {
    OwnedMutex& mutex = spill_file_mutex();
    if (!attempt_until(until, [&] { return mutex.try_lock(); })) {
      status_ = fail(mutex.held_by_current_thread() || !until ? "the spill mutex is busy"
                                                              : "the spill mutex was busy for " + wait_text());
      return;
    }
    mutex_held_ = true;
    fd_ = ::open(data_file(kSpillLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      status_ = fail(std::string(kSpillLockFileName) + ": " + std::strerror(errno));
      return;
    }
    int error = 0;
    const bool locked = attempt_until(until, [&] {
      while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
      }
      return true;
    });
    if (locked) return;
    if (error == EWOULDBLOCK)
      status_ = fail(std::string(kSpillLockFileName) + (until ? " held by another process for " + wait_text()
                                                              : " held by another process"));
    else
      status_ = fail(std::string(kSpillLockFileName) + ": " + std::strerror(error));
  }
  ~SpillLocks() {
    if (fd_ >= 0) ::close(fd_);
    if (mutex_held_) spill_file_mutex().unlock();
  }
  SpillLocks(const SpillLocks&) = delete;
  SpillLocks& operator=(const SpillLocks&) = delete;
  const Status& status() const { return status_; }
  bool holds_mutex() const { return mutex_held_; }

 private:
  Status status_;
  bool mutex_held_ = false;
  int fd_ = -1;
};

void unlink_spill_file() { ::unlink(data_file(kSpillFileName).c_str()); }

// A file that is not a spill is kept for the user instead of being lost
// silently, and stops standing in the way of every later save.
void keep_aside(const std::string& reason) {
  const std::string stamp = format_utc(system_clock().wall_secs(), "%Y%m%dT%H%M%S");
  const std::filesystem::path kept = data_file("pending-upload.bad-" + stamp + ".json");
  std::error_code ec;
  std::filesystem::rename(data_file(kSpillFileName), kept, ec);
  if (ec) {
    agent_log("spill file unreadable (" + reason + ") and could not be kept aside (" + ec.message() + ")");
  } else {
    agent_log("spill file unreadable (" + reason + ") — kept as " + kept.string());
  }
}

// The file's records: none when it is missing or not a spill (then kept
// aside); an error, the file left as it is, when it could not be read (out
// of descriptors, an I/O error, no permission). Called holding both locks.
Result<Spill> read_spill_locked() {
  auto text = read_whole_file(data_file(kSpillFileName), kSpillFileMaxBytes);
  if (!text) {
    const int error = text.error();
    if (error == ENOENT) return Spill{};
    // Larger than any spill, or no file at all: it will never read.
    if (error == EFBIG || error == kNotRegularFile) {
      keep_aside(std::strerror(error));
      return Spill{};
    }
    return fail(std::string(kSpillFileName) + ": " + std::strerror(error));
  }
  if (!is_valid_utf8(*text)) {
    keep_aside("stream did not contain valid UTF-8");
    return Spill{};
  }
  auto parsed = parse_spill(*text);
  if (!parsed) {
    keep_aside(escape_controls(parsed.error()));
    return Spill{};
  }
  return std::move(*parsed);
}

// Writes the text, or removes the file when there is nothing to keep.
Status write_spill_text(const SpillRender& r) {
  if (!r) return fail(r.error());
  if (!r->has_value()) {
    if (::unlink(data_file(kSpillFileName).c_str()) == 0 || errno == ENOENT) return {};
    return fail(std::strerror(errno));
  }
  return write_file_privately(data_file(kSpillFileName), **r);
}

constexpr const char* kUnreadRefusal = "its records have not been read since the start";

// The file's segments are in no buffer of this process yet: a running save
// replacing them would lose them.
bool refused_while_unread(const OwnSpill& own, SpillMoment moment) {
  return own.segments == SpillSegments::own && moment == SpillMoment::running && g_unread;
}

// The save; called holding both locks.
Status merge_and_write(const OwnSpill& own, SpillMoment moment) {
  if (!own.render) return fail(own.render.error());
  FileState& state = file_state();
  if (refused_while_unread(own, moment)) return fail(kUnreadRefusal);
  // At exit nothing of this run is in an unread file (every save was
  // skipped so far), so its segments are kept beside this run's.
  const bool own_segments = own.segments == SpillSegments::own && !g_unread;
  Result<Spill> read = read_spill_locked();
  if (!read) return fail(read.error());
  Spill& file = *read;
  std::set<SpillSessionKey> own_keys(own.sessions.begin(), own.sessions.end());
  std::vector<AiSessionOut> kept_sessions;
  for (auto& s : file.ai_sessions) {
    const SpillSessionKey key = spill_session_key(s);
    if (state.owned.count(key) == 0 && own_keys.count(key) == 0) kept_sessions.push_back(std::move(s));
  }
  if (own_segments) file.segments.clear();
  // Nothing kept: the own text as it is, without a copy.
  const Status written = file.segments.empty() && kept_sessions.empty()
                             ? write_spill_text(own.render)
                             : write_spill_text(spill_text_with(own.render, own.segments_end, file.segments,
                                                                kept_sessions));
  if (written) {
    state.owned = std::move(own_keys);
  } else {
    // What this process wrote before may still be in the file.
    state.owned.insert(own_keys.begin(), own_keys.end());
  }
  publish_spill_claims(state.owned);
  return written;
}

// Says what a save that wrote nothing leaves: the records in memory while
// the program runs, lost at exit.
void log_unsaved(const OwnSpill& own, SpillMoment moment, const std::string& why) {
  if (moment == SpillMoment::running) {
    agent_log("spill file not written (" + why + ") — the records stay in memory");
    return;
  }
  if (own.sessions.empty() && own.segment_count == 0) {
    agent_log("spill file not written at exit (" + why + ") — no records of this run were waiting");
    return;
  }
  std::string what = std::to_string(own.sessions.size()) + " AI sessions";
  if (own.segments == SpillSegments::own) what = std::to_string(own.segment_count) + " segments / " + what;
  agent_log("spill file not written at exit (" + why + ") — " + what + " not saved");
}

template <class Segments, class Sessions>
OwnSpill make_own_spill(const Segments& segments, const Sessions& ai_sessions, SpillSegments rule) {
  OwnSpill own;
  own.render = spill_buffers(segments, ai_sessions, &own.segments_end);
  own.segment_count = segments.size();
  own.sessions.reserve(ai_sessions.size());
  for (const auto& s : ai_sessions) own.sessions.push_back(spill_session_key(s));
  own.segments = rule;
  return own;
}

}  // namespace

SpillSessionKey spill_session_key(const AiSessionOut& session) { return {session.tool, session.external_id}; }

OwnSpill own_spill(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                   SpillSegments rule) {
  return make_own_spill(segments, ai_sessions, rule);
}

OwnSpill own_spill(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions, SpillSegments rule) {
  return make_own_spill(segments, ai_sessions, rule);
}

void write_spill_file(const SpillRender& r) { (void)write_spill_text(r); }

void remove_spill_file() {
  SpillLocks locks(wait_deadline());
  if (locks.status()) unlink_spill_file();
}

OwnedMutex& spill_file_mutex() {
  static OwnedMutex mutex;
  return mutex;
}

Status save_spill(const OwnSpill& own, SpillMoment moment) {
  Status saved;
  if (refused_while_unread(own, moment)) {
    // Known before waiting for the locks.
    saved = fail(kUnreadRefusal);
  } else {
    SpillLocks locks(wait_deadline());
    saved = locks.status() ? merge_and_write(own, moment) : locks.status();
  }
  if (!saved) log_unsaved(own, moment, saved.error());
  return saved;
}

bool try_save_spill(const OwnSpill& own, SpillMoment moment) {
  if (!own.render) return false;
  SpillLocks locks(std::nullopt);
  if (!locks.status()) return false;
  return static_cast<bool>(merge_and_write(own, moment));
}

Status drop_accepted_spill(const std::atomic<bool>& running) {
  Status dropped;
  const OwnSpill none = own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{});
  if (refused_while_unread(none, SpillMoment::running)) {
    if (!running.load()) return {};
    dropped = fail(kUnreadRefusal);
  } else {
    SpillLocks locks(wait_deadline());
    // The exit handler clears `running` before it writes its spill under the
    // spill mutex: that spill must not be undone here.
    if (!running.load()) return {};
    dropped = locks.status() ? merge_and_write(none, SpillMoment::running) : locks.status();
  }
  if (!dropped) agent_log("spill file not written (" + dropped.error() + ") — accepted records leave it at the next save");
  return dropped;
}

Status save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions, SpillMoment moment) {
  return save_spill(own_spill(std::vector<Segment>{}, ai_sessions, SpillSegments::keep), moment);
}

Status save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions, SpillMoment moment) {
  return save_spill(own_spill(SegmentBuffer{}, ai_sessions, SpillSegments::keep), moment);
}

std::vector<SpillSessionKey> owned_spill_sessions() {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  return {file_state().owned.begin(), file_state().owned.end()};
}

void forget_owned_spill_sessions() {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  file_state().owned.clear();
}

Result<Spill> load_spill_file() {
  SpillLocks locks(wait_deadline());
  if (!locks.status()) {
    if (locks.holds_mutex()) (void)file_state();  // the mark belongs to this file
    g_unread = true;
    return fail(locks.status().error());
  }
  FileState& state = file_state();
  const bool again = g_unread.load();
  Result<Spill> read = read_spill_locked();
  if (!read) {
    g_unread = true;
    return fail(read.error());
  }
  Spill out = std::move(*read);
  if (out.segments.empty() && out.ai_sessions.empty()) unlink_spill_file();
  // Records a running program owns are its to send; they stay in the file.
  // Read again after a failed read, those this process saved meanwhile are
  // in its memory already.
  const std::set<SpillSessionKey> others = claims_of_other_processes();
  std::erase_if(out.ai_sessions, [&](const AiSessionOut& s) {
    const SpillSessionKey key = spill_session_key(s);
    return others.count(key) != 0 || (again && state.owned.count(key) != 0);
  });
  for (const auto& s : out.ai_sessions) state.owned.insert(spill_session_key(s));
  publish_spill_claims(state.owned);
  g_unread = false;
  return out;
}

bool spill_file_unread() { return g_unread.load(); }

bool replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions) {
  Result<Spill> spill = load_spill_file();
  if (!spill) {
    agent_log("spill file not read (" + spill.error() + ") — its records stay in it until it can be read");
    return false;
  }
  if (spill->segments.empty() && spill->ai_sessions.empty()) return true;
  agent_log("replaying spill: " + std::to_string(spill->segments.size()) + " segments / " +
            std::to_string(spill->ai_sessions.size()) + " sessions from a previous run");
  // In front: read late, the file's records are older than what this run
  // buffered meanwhile, whose newer state must come last.
  {
    auto locked = segments.lock();
    locked->insert(locked->begin(), std::make_move_iterator(spill->segments.begin()),
                   std::make_move_iterator(spill->segments.end()));
  }
  {
    auto locked = ai_sessions.lock();
    locked->insert(locked->begin(), std::make_move_iterator(spill->ai_sessions.begin()),
                   std::make_move_iterator(spill->ai_sessions.end()));
  }
  return true;
}

}  // namespace vantrel
