// The bytes of pending-upload.json: the `Spill` record, its compact text
// {"segments":[...],"ai_sessions":[...]}, the strict reader, and the one
// splice that puts records kept from the file in front of a process's own
// rendered records without rendering those again. Nothing here touches the
// file itself (spill.h) or knows who owns a record (spill_claims.h).
#pragma once

#include <cstddef>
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

// Compact {"segments":[...],"ai_sessions":[...]} of the records, in the order
// they are to be replayed; nothing to keep when both lists are empty. Given
// `segments_end`, it gets where the rendered segment list's "]" stands, for
// the splice.
SpillRender spill_buffers(const std::vector<Segment>& segments, const std::vector<AiSessionOut>& ai_sessions,
                          size_t* segments_end = nullptr);
SpillRender spill_buffers(const SegmentBuffer& segments, const AiSessionBuffer& ai_sessions,
                          size_t* segments_end = nullptr);

// The rendered `own` text (from spill_buffers, `segments_end` its mark) with
// the `kept` records in front of its own, list by list.
SpillRender spill_text_with(const SpillRender& own, size_t segments_end, const std::vector<Segment>& kept_segments,
                            const std::vector<AiSessionOut>& kept_sessions);

// Reads the file's text strictly: an object holding both lists (other keys
// skipped, a repeated key refused) or an array of the two lists.
Result<Spill> parse_spill(std::string_view text);

}  // namespace vantrel
