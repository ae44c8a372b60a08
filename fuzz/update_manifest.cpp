// The update manifest and the version rule: a manifest read from any bytes
// gives an offer (or a refusal) without fault, and a version that parses
// compares equal to itself and to its own text read again.
#include <string>

#include "check.h"
#include "core/update/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (auto manifest = parse_manifest(bytes)) {
    auto offer = offer_from_manifest(*manifest, "0.0.1", update_platform_key());
    (void)offer;
  }
  if (auto version = parse_version(bytes)) {
    VANTREL_FUZZ_CHECK(!(*version > *version));
    const std::string text = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                             std::to_string(version->patch);
    auto again = parse_version(text);
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(*again == *version);
  }
  return 0;
}
