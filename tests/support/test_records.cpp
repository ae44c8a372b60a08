#include "support/test_records.h"

#include "core/time_format.h"

namespace vantrel::testing {

Segment test_segment(std::string app, int64_t start_secs) {
  Segment s;
  s.start = rfc3339_utc(start_secs, 0);
  s.end = rfc3339_utc(start_secs + 5, 0);
  s.app_name = std::move(app);
  return s;
}

AiSessionOut test_session(std::string external_id) {
  AiSessionOut a;
  a.tool = "codex";
  a.start = rfc3339_utc(1'760'000'000, 0);
  a.end = rfc3339_utc(1'760'000'060, 0);
  a.source = "probe";
  a.external_id = std::move(external_id);
  return a;
}

void write_claude_code_transcript(const TempHome& home, const std::string& session_id) {
  home.write(".claude/projects/-home-u-src-app/" + session_id + ".jsonl",
             R"({"type":"user","cwd":"/home/u/src/app","message":{"role":"user","content":"add a test"}})"
             "\n"
             R"({"type":"assistant","cwd":"/home/u/src/app","message":{"role":"assistant","model":"claude-x",)"
             R"("usage":{"input_tokens":10,"output_tokens":5}},"costUSD":0.01})"
             "\n");
}

}  // namespace vantrel::testing
