// The settings file: settings read from any bytes, written and read again,
// are the same settings.
#include "check.h"
#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  auto config = parse_config(fuzz::bytes_of(data, size));
  if (!config) return 0;
  for (const std::string& written : {config_to_pretty_json(*config), config_to_compact_json(*config)}) {
    auto again = parse_config(written);
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(*again == *config);
  }
  return 0;
}
