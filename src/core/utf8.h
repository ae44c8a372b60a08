// UTF-8 at the boundary: texts from windows, files and processes are made
// valid here so that no writer can fail on them later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence with U+FFFD.
std::string make_valid_utf8(std::string_view text);

// Keeps at most `max_chars` characters (code points) of valid UTF-8.
std::string truncate_chars(std::string_view text, size_t max_chars);

// Keeps at most `max_bytes` bytes without cutting a character.
std::string truncate_bytes(std::string_view text, size_t max_bytes);

// Number of code points of valid UTF-8.
size_t count_chars(std::string_view text);

// Unicode white space (White_Space property).
bool is_unicode_white_space(char32_t cp);

// The code point of valid UTF-8 at `i`; `i` moves past it. A byte that
// starts no valid sequence counts as one code point of its own value.
char32_t next_code_point(std::string_view text, size_t& i);

// Removes Unicode white space (White_Space property) from both ends.
std::string trim_unicode_ws(std::string_view text);

// Escapes control characters (and DEL) of a text from outside before it is
// logged, so it can't forge a log line.
std::string escape_controls(std::string_view text);

}  // namespace vantrel
