#include "core/spill.h"

#include <unistd.h>

#include <exception>

#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "core/record_stream.h"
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
    remove_spill_file();
    return;
  }
  (void)write_file_privately(data_file(kSpillFileName), **r);
}

void remove_spill_file() { ::unlink(data_file(kSpillFileName).c_str()); }

OwnedMutex& spill_file_mutex() {
  static OwnedMutex mutex;
  return mutex;
}

void save_spill(const SpillRender& r) {
  std::lock_guard<OwnedMutex> guard(spill_file_mutex());
  write_spill_file(r);
}

bool try_save_spill(const SpillRender& r) {
  if (!spill_file_mutex().try_lock()) return false;
  std::lock_guard<OwnedMutex> guard(spill_file_mutex(), std::adopt_lock);
  write_spill_file(r);
  return true;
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
  static constexpr std::string_view kExpecting = "struct Spill with 2 elements";
  if (value->is_array() && value->size() < 2)
    return fail("invalid length " + std::to_string(value->size()) + ", expected " + std::string(kExpecting));
  auto opened = FieldReader::open(*value, {"segments", "ai_sessions"},
                                  value->is_array() ? kExpecting : "struct Spill");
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

Spill take_spill_file() {
  const auto path = data_file(kSpillFileName);
  auto text = read_whole_file(path);
  Spill out;
  if (text && is_valid_utf8(*text)) {
    auto parsed = parse_spill(*text);
    if (parsed) {
      out = std::move(*parsed);
    } else {
      agent_log("spill file unreadable, discarding (" + escape_controls(parsed.error()) + ")");
    }
  }
  // Replayed at most once, and a damaged file is not kept.
  ::unlink(path.c_str());
  return out;
}

void replay_spill(SharedSegments& segments, SharedAiSessions& ai_sessions) {
  Spill spill = take_spill_file();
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
