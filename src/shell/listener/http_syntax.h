// The pieces of HTTP/1.1's message syntax that the head and the body readers
// share: tokens, field lines (header and trailer lines alike) and chunk
// lines with their extensions. ASCII rules only, whatever the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrel {

bool is_http_token(std::string_view s);

// Spaces and tabs around a field value or between list members.
std::string_view trim_http_ows(std::string_view s);

// One field line without its CR LF: a token name, a colon right after it and
// a value of visible characters, spaces, tabs and bytes of 0x80 and above;
// the name and the value without the spaces around it, or none. A line that
// begins with a space or tab (folded onto the one before) is refused.
std::optional<std::pair<std::string_view, std::string_view>> parse_http_field_line(std::string_view line);

// One chunk line without its CR LF: the hexadecimal size (at most 15 digits)
// and extensions of the form  *( BWS ";" BWS name [ BWS "=" BWS value ] ),
// a name being a token and a value a token or a quoted string. The size, or
// none for anything else.
std::optional<uint64_t> parse_http_chunk_line(std::string_view line);

}  // namespace vantrel
