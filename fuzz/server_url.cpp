// The server-URL rule and the credential stripper of log lines: a URL shown
// without credentials has none left. (An accepted URL, validated again, may
// change: "https://h/\u3000/" loses its last "/" and then the white space
// it stood before, so the rule is only run, not compared.)
#include <string>

#include "check.h"
#include "core/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (auto accepted = validate_server_url(bytes)) {
    auto again = validate_server_url(*accepted);
    (void)again;
    const std::string web = web_base_url(*accepted);
    (void)web;
  }
  auto parts = parse_url_parts(bytes);
  if (parts) (void)is_loopback_host(parts->host);
  // An http(s) URL shown in a log line keeps none of the credentials the
  // parser sees.
  const std::string shown = url_without_credentials(bytes);
  if (parts && parts->has_credentials && (parts->scheme == "http" || parts->scheme == "https")) {
    auto shown_parts = parse_url_parts(shown);
    VANTREL_FUZZ_CHECK(!shown_parts || !shown_parts->has_credentials);
  }
  return 0;
}
