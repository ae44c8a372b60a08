// Small records for tests of the buffers, the spill and the exit path.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/segment.h"
#include "core/records/ai_session_record.h"
#include "support/temp_home.h"

namespace vantrel::testing {

// A 5 s segment of `app` from `start_secs`.
Segment test_segment(std::string app, int64_t start_secs = 1'760'000'000);

// A minute-long probed session with `external_id`.
AiSessionOut test_session(std::string external_id);

// A live Claude Code transcript under `home`: one prompt and one answer of
// model "claude-x" in project /home/u/src/app.
void write_claude_code_transcript(const TempHome& home, const std::string& session_id);

}  // namespace vantrel::testing
