// The bytes of pending-upload.json: the `Spill` record, its compact text
// {"segments":[...],"ai_sessions":[...]}, the strict reader, and the one
// splice that puts records kept from the file in front of a process's own
// rendered records without rendering those again. Nothing here touches the
// file itself (spill.h) or knows who owns a record (spill_claims.h).
//
// An AI session in the file is the record the service receives plus one
// member of the file's own, "program": the kind of the program that wrote
// it ("desktop" or "agent"). Both programs may open one transcript in one
// second, and so make two records with one external id; the member keeps
// them apart in the file without changing what the service is told. Files
// of earlier builds name the kind at the end of the external id instead
// ("{id}-r{secs}-desktop"), or not at all ("{id}-r{secs}"): both read as
// the service's form, the kind taken from the id where it is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ai_session_record.h"
#include "core/records/segment.h"
#include "core/result.h"

namespace vantrel {

struct Spill {
  std::vector<Segment> segments;
  std::vector<AiSessionOut> ai_sessions;

  bool operator==(const Spill&) const = default;
};

// A rendered spill: the file's bytes, none when there is nothing to keep
// (the file is then removed), or a rendering error.
using SpillRender = Result<std::optional<std::string>>;

// What tells whether the file holds a record as it is: a hash of the
// record's text as the service receives it.
using RecordPrint = uint64_t;
RecordPrint record_print(const Segment& segment);
RecordPrint record_print(const AiSessionOut& session);

// The prints of a rendering's records, list by list, in their order.
struct SpillPrints {
  std::vector<RecordPrint> segments;
  std::vector<RecordPrint> ai_sessions;
};

// Where a rendering says more than its text: `segments_end` gets where the
// rendered segment list's "]" stands, for the splice; `prints` the records'
// prints.
struct SpillMarks {
  size_t segments_end = 0;
  SpillPrints prints;
};

// Compact {"segments":[...],"ai_sessions":[...]} of the records, in the order
// they are to be replayed; nothing to keep when both lists are empty. Every
// AI session names `program` as its writer, none when it is empty (as
// earlier builds wrote them).
SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                          std::string_view program = {}, SpillMarks* marks = nullptr);
SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions,
                          std::string_view program = {}, SpillMarks* marks = nullptr);

// The rendered `own` text (from spill_buffers, `segments_end` its mark) with
// the `kept` records in front of its own, list by list; `kept_programs`
// names the writer of each kept AI session, as the file named it.
SpillRender spill_text_with(const SpillRender& own, size_t segments_end, const std::vector<Segment>& kept_segments,
                            const std::vector<AiSessionOut>& kept_sessions,
                            const std::vector<std::string>& kept_programs);

// Cuts the writer's kind off an external id of an earlier build
// ("{id}-r{secs}-desktop" or "-agent") and returns it; "" (the id as it
// was) for any other id.
std::string split_legacy_program(std::string& external_id);

// Reads the file's text strictly: an object holding both lists (other keys
// skipped, a repeated key refused) or an array of the two lists. The AI
// sessions come in the service's form; `programs`, when given, gets the
// writer of each ("" for a record that names none).
Result<Spill> parse_spill(std::string_view text, std::vector<std::string>* programs = nullptr);

}  // namespace vantrel
