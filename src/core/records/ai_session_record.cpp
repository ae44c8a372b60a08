#include "core/records/ai_session_record.h"

#include <cmath>
#include <tuple>

#include "core/agent_log.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

const std::initializer_list<std::string_view> kFields = {
    "tool",   "start",      "end",         "workingSec", "waitingSec", "stalledSec", "source",
    "externalId", "projectPath", "model", "tokens",     "costUsd",    "title"};

// Records are built from other programs' data; a text that slipped in
// without being made valid must still not make the writer fail.
std::string clean(const std::string& text) { return is_valid_utf8(text) ? text : make_valid_utf8(text); }

template <class List>
void write_list(ojson& obj, std::string_view key, const List& records) {
  ojson list = ojson::array();
  for (const auto& r : records) list.push_back(ai_session_to_json(r));
  obj[std::string(key)] = std::move(list);
}

}  // namespace

ojson ai_session_to_json(const AiSessionOut& r) {
  ojson j = ojson::object();
  j["tool"] = clean(r.tool);
  j["start"] = clean(r.start);
  j["end"] = clean(r.end);
  j["workingSec"] = r.working_sec;
  j["waitingSec"] = r.waiting_sec;
  j["stalledSec"] = r.stalled_sec;
  j["source"] = clean(r.source);
  j["externalId"] = clean(r.external_id);
  if (r.project_path) j["projectPath"] = clean(*r.project_path);
  if (r.model) j["model"] = clean(*r.model);
  if (r.tokens) j["tokens"] = *r.tokens;
  if (r.cost_usd) j["costUsd"] = std::isfinite(*r.cost_usd) ? ojson(*r.cost_usd) : ojson(nullptr);
  if (r.title) j["title"] = clean(*r.title);
  return j;
}

void write_ai_sessions(ojson& obj, std::string_view key, const std::vector<AiSessionOut>& records) {
  write_list(obj, key, records);
}

void write_ai_sessions(ojson& obj, std::string_view key, const AiSessionBuffer& records) {
  write_list(obj, key, records);
}

Result<AiSessionOut> deserialize_ai_session_out(const ojson& value) {
  auto opened = FieldReader::open_record(value, kFields, "AiSessionOut");
  if (!opened) return fail(opened.error());
  const FieldReader& r = *opened;
  AiSessionOut out;
  VANTREL_TRY_ASSIGN(out.tool, r.string("tool"));
  VANTREL_TRY_ASSIGN(out.start, r.string("start"));
  VANTREL_TRY_ASSIGN(out.end, r.string("end"));
  VANTREL_TRY_ASSIGN(out.working_sec, r.u64("workingSec"));
  VANTREL_TRY_ASSIGN(out.waiting_sec, r.u64("waitingSec"));
  VANTREL_TRY_ASSIGN(out.stalled_sec, r.u64("stalledSec"));
  VANTREL_TRY_ASSIGN(out.source, r.string("source"));
  VANTREL_TRY_ASSIGN(out.external_id, r.string("externalId"));
  VANTREL_TRY_ASSIGN(out.project_path, r.opt_string("projectPath"));
  VANTREL_TRY_ASSIGN(out.model, r.opt_string("model"));
  VANTREL_TRY_ASSIGN(out.tokens, r.opt_u64("tokens"));
  VANTREL_TRY_ASSIGN(out.cost_usd, r.opt_f64("costUsd"));
  VANTREL_TRY_ASSIGN(out.title, r.opt_string("title"));
  return out;
}

bool ai_session_is_later(const AiSessionOut& a, const AiSessionOut& b) {
  const auto end_of = [](const AiSessionOut& s) { return parse_rfc3339_ns(s.end); };
  const auto ea = end_of(a), eb = end_of(b);
  if (ea && eb && *ea != *eb) return *ea > *eb;
  if (!ea || !eb) {
    if (a.end != b.end) return a.end > b.end;
  }
  const auto counters = [](const AiSessionOut& s) {
    return std::make_tuple(s.working_sec, s.waiting_sec, s.stalled_sec, s.tokens, s.cost_usd);
  };
  if (counters(a) != counters(b)) return counters(a) > counters(b);
  return dump_json(ai_session_to_json(a)) > dump_json(ai_session_to_json(b));
}

void push_ai_sessions(SharedAiSessions& buffer, std::vector<AiSessionOut> records) {
  auto locked = buffer.lock();
  for (auto& r : records) locked->push_back(std::move(r));
  if (locked->size() > kAiSessionBufferCap) {
    const size_t dropped = locked->size() - kAiSessionBufferCap;
    locked->erase(locked->begin(), locked->begin() + static_cast<std::ptrdiff_t>(dropped));
    agent_log("buffer cap hit: dropped " + std::to_string(dropped) + " oldest AI sessions");
  }
}

}  // namespace vantrel
