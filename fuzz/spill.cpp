// The spill file (records not yet uploaded): what it reads, written and read
// again, is the same records.
#include "check.h"
#include "core/spill_format.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  auto spill = parse_spill(fuzz::bytes_of(data, size));
  if (!spill) return 0;
  SpillRender render = spill_buffers(spill->segments, spill->ai_sessions);
  VANTREL_FUZZ_CHECK(render.has_value());
  if (!render->has_value()) {
    VANTREL_FUZZ_CHECK(spill->segments.empty() && spill->ai_sessions.empty());
    return 0;
  }
  auto again = parse_spill(**render);
  VANTREL_FUZZ_CHECK(again.has_value());
  VANTREL_FUZZ_CHECK(*again == *spill);
  return 0;
}
