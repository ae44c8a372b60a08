#include "core/spill.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/agent_log.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/record_stream.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

template <class Segments, class Sessions>
SpillRender render(const Segments& segments, const Sessions& ai_sessions) {
  if (segments.empty() && ai_sessions.empty()) return std::optional<std::string>{};
  try {
    return std::optional<std::string>(json_text([&](JsonSink& sink) {
      sink.raw("{");
      sink.key("segments");
      write_json_array(sink, segments, segment_to_json);
      sink.raw(",");
      sink.key("ai_sessions");
      write_json_array(sink, ai_sessions, ai_session_to_json);
      sink.raw("}");
    }));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <class T, class F>
Result<std::vector<T>> read_list(const ojson& value, F&& read_one) {
  if (!value.is_array()) return fail("invalid type: " + json_type_phrase(value) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The lock shared with the other program: an exclusive flock on the lock
// file, released when the descriptor closes (a killed holder included). Taken
// only while holding the spill mutex, and never twice at once in a process.
class SharedFileLock {
 public:
  explicit SharedFileLock(bool wait) {
    fd_ = ::open(data_file(kSpillLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a lock file (a data folder that can't be written) the file
    // can't be written either: go on unlocked.
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  ~SharedFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  bool busy() const { return fd_ >= 0 && !held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

void unlink_spill_file() { ::unlink(data_file(kSpillFileName).c_str()); }

// An unusable file is kept for the user instead of being lost silently.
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

// The file's records; none when it is missing or unusable (then kept aside).
// Called holding both locks.
Spill read_spill_locked() {
  auto text = read_whole_file(data_file(kSpillFileName), kSpillFileMaxBytes);
  if (!text) {
    if (text.error() != ENOENT) keep_aside(std::strerror(text.error()));
    return {};
  }
  if (!is_valid_utf8(*text)) {
    keep_aside("stream did not contain valid UTF-8");
    return {};
  }
  auto parsed = parse_spill(*text);
  if (!parsed) {
    keep_aside(escape_controls(parsed.error()));
    return {};
  }
  return std::move(*parsed);
}

}  // namespace

SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions) {
  return render(segments, ai_sessions);
}

SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions) {
  return render(segments, ai_sessions);
}

SpillRender spill_kept_segments_and(const std::vector<Segment>& segments, const AiSessionBuffer& ai_sessions) {
  return render(segments, ai_sessions);
}

void write_spill_file(const SpillRender& r) {
  if (!r) return;
  if (!r->has_value()) {
    unlink_spill_file();
    return;
  }
  if (const Status written = write_file_privately(data_file(kSpillFileName), **r); !written)
    agent_log("spill file not written (" + written.error() + ") — the records stay in memory");
}

void remove_spill_file() {
  SharedFileLock shared(true);
  unlink_spill_file();
}

OwnedMutex& spill_file_mutex() {
  static OwnedMutex mutex;
  return mutex;
}

void save_spill(const SpillRender& r) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  SharedFileLock shared(true);
  write_spill_file(r);
}

bool try_save_spill(const SpillRender& r) {
  if (!spill_file_mutex().try_lock()) return false;
  std::lock_guard<OwnedMutex> guard(spill_file_mutex(), std::adopt_lock);
  SharedFileLock shared(false);
  if (shared.busy()) return false;
  write_spill_file(r);
  return true;
}

void save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  SharedFileLock shared(true);
  const Spill file = read_spill_locked();
  write_spill_file(spill_buffers(file.segments, ai_sessions));
}

void save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  SharedFileLock shared(true);
  const Spill file = read_spill_locked();
  write_spill_file(spill_kept_segments_and(file.segments, ai_sessions));
}

Result<Spill> parse_spill(std::string_view text) {
  // Records are read as the parser completes each one, so no tree of the
  // whole file is built; the first bad record of each list is remembered.
  Spill out;
  std::optional<std::string> segment_error, session_error;
  const auto take = [&](const RootList& list, ojson&& element) {
    if (list.key == "segments" || list.index == 0u) {
      if (segment_error) return;
      auto one = deserialize_segment(element);
      if (one) out.segments.push_back(std::move(*one));
      else segment_error = one.error();
    } else if (list.key == "ai_sessions" || list.index == 1u) {
      if (session_error) return;
      auto one = deserialize_ai_session_out(element);
      if (one) out.ai_sessions.push_back(std::move(*one));
      else session_error = one.error();
    }
  };
  auto value = parse_json_strict(text, take);
  if (!value) return fail(value.error());
  auto opened = FieldReader::open_record(*value, {"segments", "ai_sessions"}, "Spill");
  if (!opened) return fail(opened.error());
  const ojson* segments = opened->get("segments");
  if (segments == nullptr) return fail("missing field `segments`");
  const ojson* ai_sessions = opened->get("ai_sessions");
  if (ai_sessions == nullptr) return fail("missing field `ai_sessions`");
  // What is left of each list in the tree is only there for its type.
  if (auto left = read_list<Segment>(*segments, deserialize_segment); !left) return fail(left.error());
  if (segment_error) return fail(*segment_error);
  if (auto left = read_list<AiSessionOut>(*ai_sessions, deserialize_ai_session_out); !left) return fail(left.error());
  if (session_error) return fail(*session_error);
  return out;
}

Spill load_spill_file() {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  SharedFileLock shared(true);
  Spill out = read_spill_locked();
  if (out.segments.empty() && out.ai_sessions.empty()) unlink_spill_file();
  return out;
}

void replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions) {
  Spill spill = load_spill_file();
  if (spill.segments.empty() && spill.ai_sessions.empty()) return;
  agent_log("replaying spill: " + std::to_string(spill.segments.size()) + " segments / " +
            std::to_string(spill.ai_sessions.size()) + " sessions from a previous run");
  {
    auto locked = segments.lock();
    for (auto& s : spill.segments) locked->push_back(std::move(s));
  }
  {
    auto locked = ai_sessions.lock();
    for (auto& s : spill.ai_sessions) locked->push_back(std::move(s));
  }
}

}  // namespace vantrel
