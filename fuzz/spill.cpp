// The spill file (records not yet uploaded): what it reads, written and read
// again, is the same records, each AI session with the program that wrote it.
#include "check.h"
#include "core/spill_format.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  std::vector<std::string> programs;
  auto spill = parse_spill(fuzz::bytes_of(data, size), &programs);
  if (!spill) return 0;
  VANTREL_FUZZ_CHECK(programs.size() == spill->ai_sessions.size());
  // The records as a save writes those it keeps: each naming its writer.
  SpillRender render = spill_text_with(SpillRender(std::optional<std::string>{}), 0, spill->segments, spill->ai_sessions, programs);
  VANTREL_FUZZ_CHECK(render.has_value());
  if (!render->has_value()) {
    VANTREL_FUZZ_CHECK(spill->segments.empty() && spill->ai_sessions.empty());
    return 0;
  }
  std::vector<std::string> programs_again;
  auto again = parse_spill(**render, &programs_again);
  VANTREL_FUZZ_CHECK(again.has_value());
  VANTREL_FUZZ_CHECK(*again == *spill);
  VANTREL_FUZZ_CHECK(programs_again == programs);
  return 0;
}
