// UTF-8 repair: the repaired text is valid, valid text is left as it is, and
// the cutting and trimming helpers keep text valid.
#include "check.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const std::string repaired = make_valid_utf8(bytes);
  VANTREL_FUZZ_CHECK(is_valid_utf8(repaired));
  if (is_valid_utf8(bytes)) VANTREL_FUZZ_CHECK(repaired == bytes);
  VANTREL_FUZZ_CHECK(make_valid_utf8(repaired) == repaired);
  const size_t limit = size % 17;
  VANTREL_FUZZ_CHECK(is_valid_utf8(truncate_chars(repaired, limit)));
  VANTREL_FUZZ_CHECK(count_chars(truncate_chars(repaired, limit)) <= limit);
  VANTREL_FUZZ_CHECK(is_valid_utf8(truncate_bytes(repaired, limit)));
  VANTREL_FUZZ_CHECK(truncate_bytes(repaired, limit).size() <= limit);
  VANTREL_FUZZ_CHECK(is_valid_utf8(trim_unicode_ws(repaired)));
  const std::string escaped = escape_controls(bytes);
  (void)escaped;
  return 0;
}
