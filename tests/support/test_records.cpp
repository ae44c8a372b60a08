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

}  // namespace vantrel::testing
