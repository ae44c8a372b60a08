// The host of a web URL as the URL Standard reads it. libcurl's URL parser,
// which parses our URLs, is looser about hosts than the standard that
// browsers and the service follow, so the host it hands back is checked
// here once more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// `host` as libcurl gives it (percent-decoded, case kept), in the form the
// standard gives it: ASCII letters in lower case, an IPv4 address in dotted
// decimal, an IPv6 address in brackets as it is, an empty host empty. None
// when the standard refuses the host: a forbidden code point, written as
// such, percent-encoded or one the IDNA mapping turns into one (a no-break
// space, a fullwidth "/"), invalid UTF-8, or a last label that is a number
// while the whole is no IPv4 address ("1.2.3.4.5", "example.123").
std::optional<std::string> web_url_host(std::string_view host);

}  // namespace vantrel
