// A value of an editor's state database (ItemTable) and the file URIs in
// it: read with the nesting limit, whatever the bytes.
#include "check.h"
#include "probes/workspace_path.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto value = parse_json_limited(bytes);
  (void)value;
  const std::string path = file_uri_to_path(bytes);
  (void)path;
  return 0;
}
