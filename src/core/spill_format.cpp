#include "core/spill_format.h"

#include <exception>

#include "core/ascii.h"

#include "core/record_stream.h"
#include "core/strict_json.h"

namespace vantrel {
namespace {

constexpr std::string_view kSegmentsOpen = "{\"segments\":[";
constexpr std::string_view kSessionsOpen = "],\"ai_sessions\":[";
constexpr std::string_view kProgramMember = ",\"program\":";
constexpr const char* kProgramKey = "program";

RecordPrint fnv1a(std::string_view text) {
  RecordPrint h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void write_segment(JsonSink& sink, const Segment& segment, std::vector<RecordPrint>* prints) {
  const std::string text = dump_json(segment_to_json(segment));
  if (prints != nullptr) prints->push_back(fnv1a(text));
  sink.raw(text);
}

// The service's text of the session, its writer last.
void write_session(JsonSink& sink, const AiSessionOut& session, std::string_view program,
                   std::vector<RecordPrint>* prints) {
  const std::string text = dump_json(ai_session_to_json(session));
  if (prints != nullptr) prints->push_back(fnv1a(text));
  if (program.empty()) {
    sink.raw(text);
    return;
  }
  sink.raw(std::string_view(text).substr(0, text.size() - 1));
  sink.raw(kProgramMember);
  sink.value(ojson(std::string(program)));
  sink.raw("}");
}

template <class Segments, class Sessions>
SpillRender render(const Segments& segments, const Sessions& ai_sessions, std::string_view program,
                   SpillMarks* marks) {
  if (segments.empty() && ai_sessions.empty()) return std::optional<std::string>{};
  try {
    return std::optional<std::string>(json_text([&](JsonSink& sink) {
      SpillPrints* prints = marks != nullptr ? &marks->prints : nullptr;
      if (prints != nullptr) *prints = {};
      sink.raw(kSegmentsOpen);
      for (size_t i = 0; i < segments.size(); ++i) {
        if (i != 0) sink.raw(",");
        write_segment(sink, segments[i], prints != nullptr ? &prints->segments : nullptr);
      }
      if (marks != nullptr) marks->segments_end = sink.size();
      sink.raw(kSessionsOpen);
      for (size_t i = 0; i < ai_sessions.size(); ++i) {
        if (i != 0) sink.raw(",");
        write_session(sink, ai_sessions[i], program, prints != nullptr ? &prints->ai_sessions : nullptr);
      }
      sink.raw("]}");
    }));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::string split_legacy_program(std::string& external_id) {
  for (const std::string_view kind : {std::string_view("-desktop"), std::string_view("-agent")}) {
    if (external_id.size() <= kind.size() || external_id.compare(external_id.size() - kind.size(), kind.size(),
                                                                  kind.data(), kind.size()) != 0)
      continue;
    const size_t secs_end = external_id.size() - kind.size();
    size_t at = secs_end;
    while (at > 0 && ascii_is_digit(external_id[at - 1])) --at;
    if (at == secs_end || at < 2 || external_id.compare(at - 2, 2, "-r") != 0) continue;
    std::string program(kind.substr(1));
    external_id.resize(secs_end);
    return program;
  }
  return {};
}

namespace {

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

RecordPrint record_print(const Segment& segment) { return fnv1a(dump_json(segment_to_json(segment))); }

RecordPrint record_print(const AiSessionOut& session) { return fnv1a(dump_json(ai_session_to_json(session))); }

SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                          std::string_view program, SpillMarks* marks) {
  return render(segments, ai_sessions, program, marks);
}

SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions, std::string_view program,
                          SpillMarks* marks) {
  return render(segments, ai_sessions, program, marks);
}

SpillRender spill_text_with(const SpillRender& own, size_t segments_end, const std::vector<Segment>& kept_segments,
                            const std::vector<AiSessionOut>& kept_sessions,
                            const std::vector<std::string>& kept_programs) {
  if (!own) return fail(own.error());
  std::string_view own_segments, own_sessions;
  if (own->has_value()) {
    const std::string& text = **own;
    const size_t sessions_at = segments_end + kSessionsOpen.size();
    own_segments = std::string_view(text.data() + kSegmentsOpen.size(), segments_end - kSegmentsOpen.size());
    own_sessions = std::string_view(text.data() + sessions_at, text.size() - 2 - sessions_at);
  } else if (kept_segments.empty() && kept_sessions.empty()) {
    return std::optional<std::string>{};
  }
  try {
    return std::optional<std::string>(json_text([&](JsonSink& sink) {
      sink.raw(kSegmentsOpen);
      for (size_t i = 0; i < kept_segments.size(); ++i) {
        if (i != 0) sink.raw(",");
        write_segment(sink, kept_segments[i], nullptr);
      }
      if (!kept_segments.empty() && !own_segments.empty()) sink.raw(",");
      sink.raw(own_segments);
      sink.raw(kSessionsOpen);
      for (size_t i = 0; i < kept_sessions.size(); ++i) {
        if (i != 0) sink.raw(",");
        write_session(sink, kept_sessions[i], i < kept_programs.size() ? kept_programs[i] : "", nullptr);
      }
      if (!kept_sessions.empty() && !own_sessions.empty()) sink.raw(",");
      sink.raw(own_sessions);
      sink.raw("]}");
    }));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Spill> parse_spill(std::string_view text, std::vector<std::string>* programs) {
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
      if (!one) {
        session_error = one.error();
        return;
      }
      std::string program;
      if (element.is_object()) {
        const auto named = element.find(kProgramKey);
        if (named != element.end() && named->is_string()) program = named->get<std::string>();
      }
      if (program.empty()) program = split_legacy_program(one->external_id);
      out.ai_sessions.push_back(std::move(*one));
      if (programs != nullptr) programs->push_back(std::move(program));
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
