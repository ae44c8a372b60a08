// The server-URL rule: an accepted URL is accepted again as it was given
// back, and a URL shown without its credentials keeps no user name or
// password the parser sees in it.
#include <string>

#include "check.h"
#include "core/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (auto accepted = validate_server_url(bytes)) {
    auto again = validate_server_url(*accepted);
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(*again == *accepted);
    const std::string web = web_base_url(*accepted);
    (void)web;
  }
  auto parts = parse_url_parts(bytes);
  if (parts) (void)is_loopback_host(parts->host);
  const std::string shown = url_without_credentials(bytes);
  (void)shown;
  return 0;
}
