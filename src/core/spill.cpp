#include "core/spill.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/agent_log.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/record_stream.h"
#include "core/spill_claims.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr std::string_view kSegmentsOpen = "{\"segments\":[";
constexpr std::string_view kSessionsOpen = "],\"ai_sessions\":[";

template <class Segments, class Sessions>
SpillRender render(const Segments& segments, const Sessions& ai_sessions, size_t* segments_end = nullptr) {
  if (segments.empty() && ai_sessions.empty()) return std::optional<std::string>{};
  try {
    return std::optional<std::string>(json_text([&](JsonSink& sink) {
      sink.raw("{");
      sink.key("segments");
      write_json_array(sink, segments, segment_to_json);
      if (segments_end != nullptr) *segments_end = sink.size() - 1;
      sink.raw(",");
      sink.key("ai_sessions");
      write_json_array(sink, ai_sessions, ai_session_to_json);
      sink.raw("}");
    }));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <class Segments, class Sessions>
OwnSpill make_own_spill(const Segments& segments, const Sessions& ai_sessions, SpillSegments rule) {
  OwnSpill own;
  own.render = render(segments, ai_sessions, &own.segments_end);
  own.sessions.reserve(ai_sessions.size());
  for (const auto& s : ai_sessions) own.sessions.push_back(spill_session_key(s));
  own.segments = rule;
  return own;
}

// The identities this process owns in the file; guarded by the spill mutex.
// They belong to one file: another data folder (another HOME) owns nothing.
std::set<SpillSessionKey>& owned_sessions() {
  static std::set<SpillSessionKey> owned;
  static std::string owned_file;
  const std::string file = data_file(kSpillFileName).string();
  if (file != owned_file) {
    owned.clear();
    owned_file = file;
  }
  return owned;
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

// Writes the text, or removes the file when there is nothing to keep; true
// when the file now holds what was asked.
bool write_spill_text(const SpillRender& r) {
  if (!r) return false;
  if (!r->has_value()) {
    const std::string path = data_file(kSpillFileName).string();
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  if (const Status written = write_file_privately(data_file(kSpillFileName), **r); !written) {
    agent_log("spill file not written (" + written.error() + ") — the records stay in memory");
    return false;
  }
  return true;
}

// `own`'s text with the file's `kept` records (at least one) in front of its own.
SpillRender merged_text(const OwnSpill& own, const std::vector<Segment>& kept_segments,
                        const std::vector<AiSessionOut>& kept_sessions) {
  if (!own.render) return fail(own.render.error());
  if (!own.render->has_value()) return render(kept_segments, kept_sessions);
  const std::string& text = **own.render;
  const size_t sessions_at = own.segments_end + kSessionsOpen.size();
  const std::string_view own_segments(text.data() + kSegmentsOpen.size(), own.segments_end - kSegmentsOpen.size());
  const std::string_view own_sessions(text.data() + sessions_at, text.size() - 2 - sessions_at);
  const auto list = [](JsonSink& sink, const auto& kept, auto&& to_json, std::string_view own_items) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i != 0) sink.raw(",");
      sink.value(to_json(kept[i]));
    }
    if (!kept.empty() && !own_items.empty()) sink.raw(",");
    sink.raw(own_items);
  };
  try {
    return std::optional<std::string>(json_text([&](JsonSink& sink) {
      sink.raw(kSegmentsOpen);
      list(sink, kept_segments, segment_to_json, own_segments);
      sink.raw(kSessionsOpen);
      list(sink, kept_sessions, ai_session_to_json, own_sessions);
      sink.raw("]}");
    }));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The save; called holding both locks.
void merge_and_write(const OwnSpill& own) {
  if (!own.render) return;
  Spill file = read_spill_locked();
  std::set<SpillSessionKey> own_keys(own.sessions.begin(), own.sessions.end());
  std::vector<AiSessionOut> kept_sessions;
  for (auto& s : file.ai_sessions) {
    const SpillSessionKey key = spill_session_key(s);
    if (owned_sessions().count(key) == 0 && own_keys.count(key) == 0) kept_sessions.push_back(std::move(s));
  }
  if (own.segments == SpillSegments::own) file.segments.clear();
  // Nothing kept: the own text as it is, without a copy.
  const bool written = file.segments.empty() && kept_sessions.empty()
                           ? write_spill_text(own.render)
                           : write_spill_text(merged_text(own, file.segments, kept_sessions));
  if (written) {
    owned_sessions() = std::move(own_keys);
  } else {
    // What this process wrote before may still be in the file.
    owned_sessions().insert(own_keys.begin(), own_keys.end());
  }
  publish_spill_claims(owned_sessions());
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

SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions) {
  return render(segments, ai_sessions);
}

SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions) {
  return render(segments, ai_sessions);
}

void write_spill_file(const SpillRender& r) { write_spill_text(r); }

void remove_spill_file() {
  SharedFileLock shared(true);
  unlink_spill_file();
}

OwnedMutex& spill_file_mutex() {
  static OwnedMutex mutex;
  return mutex;
}

void save_spill(const OwnSpill& own) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  SharedFileLock shared(true);
  merge_and_write(own);
}

bool try_save_spill(const OwnSpill& own) {
  if (!own.render) return false;
  if (!spill_file_mutex().try_lock()) return false;
  std::lock_guard<OwnedMutex> guard(spill_file_mutex(), std::adopt_lock);
  SharedFileLock shared(false);
  if (shared.busy()) return false;
  merge_and_write(own);
  return true;
}

void drop_accepted_spill(const std::atomic<bool>& running) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  // The exit handler clears `running` before it writes its spill under this
  // mutex: that spill must not be undone here.
  if (!running.load()) return;
  SharedFileLock shared(true);
  merge_and_write(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{}));
}

void save_ai_sessions_keeping_file_segments(const std::vector<AiSessionOut>& ai_sessions) {
  save_spill(own_spill(std::vector<Segment>{}, ai_sessions, SpillSegments::keep));
}

void save_ai_sessions_keeping_file_segments(const AiSessionBuffer& ai_sessions) {
  save_spill(own_spill(SegmentBuffer{}, ai_sessions, SpillSegments::keep));
}

std::vector<SpillSessionKey> owned_spill_sessions() {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  return {owned_sessions().begin(), owned_sessions().end()};
}

void forget_owned_spill_sessions() {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  owned_sessions().clear();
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
  // Records a running program owns are its to send; they stay in the file.
  const std::set<SpillSessionKey> others = claims_of_other_processes();
  if (!others.empty()) {
    std::erase_if(out.ai_sessions, [&](const AiSessionOut& s) { return others.count(spill_session_key(s)) != 0; });
  }
  for (const auto& s : out.ai_sessions) owned_sessions().insert(spill_session_key(s));
  publish_spill_claims(owned_sessions());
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
