#include "core/spill_format.h"

#include <exception>

#include "core/record_stream.h"
#include "core/strict_json.h"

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

SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                          size_t* segments_end) {
  return render(segments, ai_sessions, segments_end);
}

SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions, size_t* segments_end) {
  return render(segments, ai_sessions, segments_end);
}

SpillRender spill_text_with(const SpillRender& own, size_t segments_end, const std::vector<Segment>& kept_segments,
                            const std::vector<AiSessionOut>& kept_sessions) {
  if (!own) return fail(own.error());
  if (!own->has_value()) return render(kept_segments, kept_sessions);
  const std::string& text = **own;
  const size_t sessions_at = segments_end + kSessionsOpen.size();
  const std::string_view own_segments(text.data() + kSegmentsOpen.size(), segments_end - kSegmentsOpen.size());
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

}  // namespace vantrel
