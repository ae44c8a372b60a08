// A value of an editor's state database (ItemTable) and the file URIs in
// it: read with the nesting limit, whatever the bytes, and accepted exactly
// when the strict reader accepts the text (one rule for what may surround a
// value, one nesting limit).
#include "check.h"
#include "core/strict_json.h"
#include "probes/workspace_path.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto value = parse_json_limited(bytes);
  VANTREL_FUZZ_CHECK(value.has_value() == parse_json_strict(bytes).has_value());
  const std::string path = file_uri_to_path(bytes);
  (void)path;
  return 0;
}
