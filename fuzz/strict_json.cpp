// The strict JSON reader: whatever it accepts, written out and read again,
// is the same value.
#include "check.h"
#include "core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  auto value = parse_json_strict(fuzz::bytes_of(data, size));
  if (!value) return 0;
  const std::string written = dump_json(*value);
  auto again = parse_json_strict(written);
  VANTREL_FUZZ_CHECK(again.has_value());
  VANTREL_FUZZ_CHECK(*again == *value);
  VANTREL_FUZZ_CHECK(dump_json(*again) == written);
  return 0;
}
