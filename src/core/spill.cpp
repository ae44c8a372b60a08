#include "core/spill.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include <unordered_set>

#include "core/agent_log.h"
#include "core/client_kind.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/spill_claims.h"
#include "core/spill_foreign.h"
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
  // The exit's save is written: a running save would undo it.
  bool exit_saved = false;
};
// Set when the last read of the file failed, cleared by one that succeeds.
std::atomic<bool> g_unread{false};

// The prints of this process's records that the file holds as they are:
// what this process last wrote and what it took from the file since. The
// exit line reads them when it could not have the spill mutex.
struct InFile {
  std::string file;
  std::unordered_set<RecordPrint> prints;
};
Guarded<InFile>& in_file() {
  static Guarded<InFile> prints;
  return prints;
}

// Called with the file's name of the moment; another file holds nothing.
std::unordered_set<RecordPrint>& prints_of(InFile& held, const std::string& file) {
  if (held.file != file) held = {file, {}};
  return held.prints;
}

FileState& file_state() {
  static FileState state;
  const std::string file = data_file(kSpillFileName).string();
  if (file != state.file) {
    state = {file, {}, false};
    g_unread = false;
  }
  return state;
}

// Whether `keys` holds the file record's key. A record that names no
// program was written, or rewritten, by an earlier build: this process's
// key of its id holds it too.
bool holds_key(const std::set<SpillSessionKey>& keys, const SpillSessionKey& key) {
  if (keys.count(key) != 0) return true;
  if (!key.program.empty()) return false;
  return keys.count(SpillSessionKey{key.tool, key.external_id, std::string(client_kind())}) != 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is what `path` names now: a lock on a folder or a lock file
// that was replaced while this process waited for it is a lock on nothing.
// The folder may be a link the user made; the lock file is never followed.
bool is_current(int fd, const std::filesystem::path& path, bool follow) {
  struct stat held {}, named {};
  const int got = follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  return ::fstat(fd, &held) == 0 && got == 0 && same_file(held, named);
}

std::atomic<SpillStepHook> g_step_hook{nullptr};

// The spill mutex, then the locks shared with the other program: exclusive
// flocks on the data folder and on the lock file, released when their
// descriptors close (a killed holder included). The folder's lock is what
// keeps this build's processes apart: a folder is never moved aside or left
// unopenable by a run as root, so two processes never lock two different
// ones. The lock file is the one builds before this one lock; it is taken
// too, so that they and this one exclude each other. Without `until`
// nothing is waited for. A lock that can't be had is an error like a busy
// one: the file is never touched unlocked.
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
    Attempt last = Attempt::busy;
    int error = 0;
    // Only a busy lock is waited for: a lock that can't be had at all (no
    // descriptor left, a lock file of the user's own that can't be opened)
    // ends the wait at once.
    attempt_until(until, [&] {
      last = attempt(error);
      if (last == Attempt::busy) run_spill_step_hook(SpillStep::lock_busy);
      return last != Attempt::busy;
    });
    if (last == Attempt::locked) return;
    close_all();
    if (last == Attempt::busy && error == EWOULDBLOCK)
      status_ = fail(std::string(kSpillLockFileName) + (until ? " held by another process for " + wait_text()
                                                              : " held by another process"));
    else
      status_ = fail(std::string(kSpillLockFileName) + ": " + std::strerror(error));
  }
  ~SpillLocks() {
    close_all();
    if (mutex_held_) spill_file_mutex().unlock();
  }
  SpillLocks(const SpillLocks&) = delete;
  SpillLocks& operator=(const SpillLocks&) = delete;
  const Status& status() const { return status_; }
  bool holds_mutex() const { return mutex_held_; }

 private:
  enum class Attempt { locked, busy, failed };

  void close_all() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
    lock_fd_ = folder_fd_ = -1;
  }

  static bool take(int fd, int& error) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    return true;
  }

  // One try at both locks; what is held stays held for the next try.
  Attempt attempt(int& error) {
    const std::filesystem::path folder = data_dir();
    if (folder_fd_ < 0) {
      folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd_ < 0) {
        error = errno;
        return Attempt::failed;
      }
      if (!take(folder_fd_, error)) {
        close_all();
        return error == EWOULDBLOCK ? Attempt::busy : Attempt::failed;
      }
      // Made anew (removed by the user) while this process waited.
      if (!is_current(folder_fd_, folder, true)) {
        close_all();
        error = EWOULDBLOCK;
        return Attempt::busy;
      }
    }
    const std::filesystem::path path = data_file(kSpillLockFileName);
    // A foreign lock file found gone or the user's at once is opened again,
    // once: it is the new one another process made.
    for (int open_again = 1;; --open_again) {
      lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd_ >= 0) break;
      error = errno;
      if (error == EINTR) continue;
      if (error != EACCES && error != EPERM) return Attempt::failed;
      switch (move_foreign_file_aside(path, "lock")) {
        case ForeignFile::moved:
          continue;
        case ForeignFile::own:
          if (open_again > 0) continue;
          return Attempt::failed;
        case ForeignFile::held:
          // A run of another user inside its save: it lets go soon.
          return Attempt::busy;
        case ForeignFile::failed:
          return Attempt::failed;
      }
    }
    give_to_folder_owner();
    if (!take(lock_fd_, error)) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return error == EWOULDBLOCK ? Attempt::busy : Attempt::failed;
    }
    // Moved aside by a build before this one while this process waited.
    if (!is_current(lock_fd_, path, false)) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      error = EWOULDBLOCK;
      return Attempt::busy;
    }
    return Attempt::locked;
  }

  // A run as root makes the lock file the folder owner's, so that the
  // user's runs, of this build and the ones before, can open it.
  void give_to_folder_owner() {
    if (::geteuid() != 0) return;
    struct stat folder {}, file {};
    if (::fstat(folder_fd_, &folder) != 0 || ::fstat(lock_fd_, &file) != 0) return;
    if (file.st_uid != folder.st_uid) (void)::fchown(lock_fd_, folder.st_uid, folder.st_gid);
  }

  Status status_;
  bool mutex_held_ = false;
  int folder_fd_ = -1;
  int lock_fd_ = -1;
};

void unlink_spill_file() { ::unlink(data_file(kSpillFileName).c_str()); }

// A file that is not a spill is kept for the user instead of being lost
// silently, and stops standing in the way of every later save.
void keep_aside(const std::string& reason) {
  auto kept = move_file_aside(data_file(kSpillFileName), "json");
  if (!kept) {
    agent_log("spill file unreadable (" + reason + ") and could not be kept aside (" + kept.error() + ")");
  } else {
    agent_log("spill file unreadable (" + reason + ") — kept as " + kept->string());
  }
}

// The file's records and the writer of each AI session.
struct FileSpill {
  Spill spill;
  std::vector<std::string> programs;
};

// The file's records: none when it is missing or not a spill (then kept
// aside); an error, the file left as it is, when it could not be read (out
// of descriptors, an I/O error). Called holding both locks.
Result<FileSpill> read_spill_locked() {
  auto text = read_whole_file(data_file(kSpillFileName), kSpillFileMaxBytes);
  if (!text) {
    const int error = text.error();
    if (error == ENOENT) return FileSpill{};
    // Larger than any spill, no file at all, or one the user may not read
    // (another user's, in the user's own folder): it will never read.
    if (error == EFBIG || error == kNotRegularFile || error == EACCES || error == EPERM) {
      keep_aside(std::strerror(error));
      return FileSpill{};
    }
    return fail(std::string(kSpillFileName) + ": " + std::strerror(error));
  }
  if (!is_valid_utf8(*text)) {
    keep_aside("stream did not contain valid UTF-8");
    return FileSpill{};
  }
  FileSpill out;
  auto parsed = parse_spill(*text, &out.programs);
  if (!parsed) {
    keep_aside(escape_controls(parsed.error()));
    return FileSpill{};
  }
  out.spill = std::move(*parsed);
  return out;
}

// Writes the text, or removes the file when there is nothing to keep.
Status write_spill_text(const SpillRender& r) {
  if (!r) return fail(r.error());
  run_spill_step_hook(SpillStep::write);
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

template <class Segments, class Sessions>
OwnSpill make_own_spill(const Segments& segments, const Sessions& ai_sessions, SpillSegments rule);

// `own` with each of its sessions of which `file_copies` (the file's copies
// of this process's sessions, written by another process) holds a later
// state replaced by that state; none when nothing is later. Two processes
// may both hold a copy of one session (a build before this one took a
// record a running program owned): whichever saves last, the later state
// stays.
std::optional<OwnSpill> with_later_copies(const OwnSpill& own, const std::vector<AiSessionOut>& file_copies) {
  if (file_copies.empty() || !own.render || !own.render->has_value()) return std::nullopt;
  auto mine = parse_spill(**own.render);
  if (!mine) return std::nullopt;
  bool replaced = false;
  for (auto& session : mine->ai_sessions) {
    for (const auto& copy : file_copies) {
      if (copy.tool != session.tool || copy.external_id != session.external_id || copy.start != session.start) continue;
      if (!ai_session_is_later(copy, session)) continue;
      session = copy;
      replaced = true;
    }
  }
  if (!replaced) return std::nullopt;
  return make_own_spill(mine->segments, mine->ai_sessions, own.segments);
}

// The save; called holding both locks.
Status merge_and_write(const OwnSpill& own, SpillMoment moment) {
  if (!own.render) return fail(own.render.error());
  FileState& state = file_state();
  if (refused_while_unread(own, moment)) return fail(kUnreadRefusal);
  if (moment == SpillMoment::running && state.exit_saved) return fail("the program is quitting and has saved");
  // At exit nothing of this run is in an unread file (every save was
  // skipped so far), so its segments are kept beside this run's.
  const bool own_segments = own.segments == SpillSegments::own && !g_unread;
  Result<FileSpill> read = read_spill_locked();
  if (!read) return fail(read.error());
  Spill& file = read->spill;
  std::set<SpillSessionKey> own_keys(own.sessions.begin(), own.sessions.end());
  std::vector<AiSessionOut> kept_sessions;
  std::vector<std::string> kept_programs;
  std::vector<AiSessionOut> written_by_others;
  {
    auto held = in_file().lock();
    const auto& prints = prints_of(*held, state.file);
    for (size_t i = 0; i < file.ai_sessions.size(); ++i) {
      const SpillSessionKey key = spill_session_key(file.ai_sessions[i], read->programs[i]);
      if (holds_key(own_keys, key)) {
        if (prints.count(record_print(file.ai_sessions[i])) == 0)
          written_by_others.push_back(std::move(file.ai_sessions[i]));
        continue;
      }
      if (holds_key(state.owned, key)) continue;
      kept_sessions.push_back(std::move(file.ai_sessions[i]));
      kept_programs.push_back(std::move(read->programs[i]));
    }
  }
  const std::optional<OwnSpill> later = with_later_copies(own, written_by_others);
  const OwnSpill& mine = later ? *later : own;
  if (own_segments) file.segments.clear();
  // Nothing kept: the own text as it is, without a copy.
  const Status written = file.segments.empty() && kept_sessions.empty()
                             ? write_spill_text(mine.render)
                             : write_spill_text(spill_text_with(mine.render, mine.segments_end, file.segments,
                                                                kept_sessions, kept_programs));
  if (written) {
    state.owned = std::move(own_keys);
    auto held = in_file().lock();
    auto& prints = prints_of(*held, state.file);
    prints.clear();
    prints.insert(mine.prints.segments.begin(), mine.prints.segments.end());
    prints.insert(mine.prints.ai_sessions.begin(), mine.prints.ai_sessions.end());
    if (moment == SpillMoment::exit) state.exit_saved = true;
  } else {
    // What this process wrote before may still be in the file.
    state.owned.insert(own_keys.begin(), own_keys.end());
  }
  publish_spill_claims(state.owned);
  return written;
}

// How many of `prints` the file doesn't hold as they are.
size_t missing_from_file(const std::vector<RecordPrint>& prints, const std::unordered_set<RecordPrint>& held) {
  return static_cast<size_t>(std::count_if(prints.begin(), prints.end(), [&](RecordPrint p) { return held.count(p) == 0; }));
}

// Says what a save that wrote nothing leaves: the records in memory while
// the program runs; at exit, those of them the file doesn't hold are lost.
void log_unsaved(const OwnSpill& own, SpillMoment moment, const std::string& why) {
  if (moment == SpillMoment::running) {
    agent_log("spill file not written (" + why + ") — the records stay in memory");
    return;
  }
  if (own.sessions.empty() && own.segment_count == 0) {
    agent_log("spill file not written at exit (" + why + ") — no records of this run were waiting");
    return;
  }
  size_t segments = 0, sessions = 0;
  {
    auto held = in_file().lock();
    const auto& prints = prints_of(*held, data_file(kSpillFileName).string());
    segments = missing_from_file(own.prints.segments, prints);
    sessions = missing_from_file(own.prints.ai_sessions, prints);
  }
  const bool own_segments = own.segments == SpillSegments::own;
  if (sessions == 0 && (!own_segments || segments == 0)) {
    agent_log("spill file not written at exit (" + why + ") — the file holds every record of this run already");
    return;
  }
  std::string what = std::to_string(sessions) + " AI sessions";
  if (own_segments) what = std::to_string(segments) + " segments / " + what;
  agent_log("spill file not written at exit (" + why + ") — " + what + " not saved");
}

template <class Segments, class Sessions>
OwnSpill make_own_spill(const Segments& segments, const Sessions& ai_sessions, SpillSegments rule) {
  OwnSpill own;
  SpillMarks marks;
  own.render = spill_buffers(segments, ai_sessions, client_kind(), &marks);
  own.segments_end = marks.segments_end;
  own.prints = std::move(marks.prints);
  own.segment_count = segments.size();
  own.sessions.reserve(ai_sessions.size());
  for (const auto& s : ai_sessions) own.sessions.push_back(spill_session_key(s));
  own.segments = rule;
  return own;
}

}  // namespace

SpillSessionKey spill_session_key(const AiSessionOut& session) {
  return {session.tool, session.external_id, std::string(client_kind())};
}

SpillSessionKey spill_session_key(const AiSessionOut& session, const std::string& program) {
  return {session.tool, session.external_id, program};
}

OwnSpill own_spill(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                   SpillSegments rule) {
  return make_own_spill(segments, ai_sessions, rule);
}

OwnSpill own_spill(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions, SpillSegments rule) {
  return make_own_spill(segments, ai_sessions, rule);
}

void write_spill_file(const SpillRender& r) { (void)write_spill_text(r); }

void set_spill_step_hook(SpillStepHook hook) { g_step_hook = hook; }

void run_spill_step_hook(SpillStep step) {
  if (const SpillStepHook hook = g_step_hook.load()) hook(step);
}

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

Status save_spill_taking(const std::function<OwnSpill()>& take, SpillMoment moment) {
  Status saved;
  OwnSpill own;
  {
    SpillLocks locks(wait_deadline());
    own = take();
    saved = !locks.status()                     ? locks.status()
            : refused_while_unread(own, moment) ? fail(kUnreadRefusal)
                                                : merge_and_write(own, moment);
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

namespace {

// The file's records for this process (load_spill_file); called holding
// both locks.
Result<Spill> take_file_locked(std::vector<SpillSessionKey>* keys) {
  FileState& state = file_state();
  const bool again = g_unread.load();
  Result<FileSpill> read = read_spill_locked();
  if (!read) {
    g_unread = true;
    return fail(read.error());
  }
  Spill out = std::move(read->spill);
  if (out.segments.empty() && out.ai_sessions.empty()) unlink_spill_file();
  // Records a running program owns are its to send; they stay in the file.
  // Read again after a failed read, those this process saved meanwhile are
  // in its memory already.
  const std::set<SpillSessionKey> others = claims_of_other_processes();
  std::vector<AiSessionOut> taken;
  std::vector<SpillSessionKey> taken_keys;
  for (size_t i = 0; i < out.ai_sessions.size(); ++i) {
    SpillSessionKey key = spill_session_key(out.ai_sessions[i], read->programs[i]);
    if (others.count(key) != 0 || (again && holds_key(state.owned, key))) continue;
    taken.push_back(std::move(out.ai_sessions[i]));
    taken_keys.push_back(std::move(key));
  }
  out.ai_sessions = std::move(taken);
  state.owned.insert(taken_keys.begin(), taken_keys.end());
  publish_spill_claims(state.owned);
  {
    // As they are, they are in the file until this process writes it.
    auto held = in_file().lock();
    auto& prints = prints_of(*held, state.file);
    for (const auto& s : out.segments) prints.insert(record_print(s));
    for (const auto& s : out.ai_sessions) prints.insert(record_print(s));
  }
  if (keys != nullptr) *keys = std::move(taken_keys);
  g_unread = false;
  return out;
}

}  // namespace

Result<Spill> load_spill_file(std::vector<SpillSessionKey>* keys) {
  SpillLocks locks(wait_deadline());
  if (!locks.status()) {
    if (locks.holds_mutex()) (void)file_state();  // the mark belongs to this file
    g_unread = true;
    return fail(locks.status().error());
  }
  return take_file_locked(keys);
}

bool spill_file_unread() { return g_unread.load(); }

bool replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions) {
  SpillLocks locks(wait_deadline());
  if (!locks.status()) {
    if (locks.holds_mutex()) (void)file_state();  // the mark belongs to this file
    g_unread = true;
    agent_log("spill file not read (" + locks.status().error() + ") — its records stay in it until it can be read");
    return false;
  }
  Result<Spill> spill = take_file_locked(nullptr);
  if (!spill) {
    agent_log("spill file not read (" + spill.error() + ") — its records stay in it until it can be read");
    return false;
  }
  if (spill->segments.empty() && spill->ai_sessions.empty()) return true;
  agent_log("replaying spill: " + std::to_string(spill->segments.size()) + " segments / " +
            std::to_string(spill->ai_sessions.size()) + " sessions from a previous run");
  // In front: read late, the file's records are older than what this run
  // buffered meanwhile, whose newer state must come last. Still under the
  // locks: a save waiting for them (the exit's) finds the records here.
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
