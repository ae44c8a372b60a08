// One segment or AI-session record, as the spill and the uploads carry them:
// a record read, written and read again is the same record.
#include "core/records/segment.h"
#include "check.h"
#include "core/strict_json.h"
#include "core/records/ai_session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  auto value = parse_json_strict(fuzz::bytes_of(data, size));
  if (!value) return 0;
  if (auto segment = deserialize_segment(*value)) {
    auto again = deserialize_segment(segment_to_json(*segment));
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(*again == *segment);
  }
  if (auto session = deserialize_ai_session_out(*value)) {
    auto again = deserialize_ai_session_out(ai_session_to_json(*session));
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(*again == *session);
  }
  return 0;
}
