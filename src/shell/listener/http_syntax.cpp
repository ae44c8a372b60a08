#include "shell/listener/http_syntax.h"

#include <algorithm>

#include "core/ascii.h"

namespace vantrel {
namespace {

bool is_tchar(char c) {
  return ascii_is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Visible characters, space, tab and bytes of 0x80 and above; no controls, no DEL.
bool is_field_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Reads a run of one kind of character at `pos`.
template <typename Pred>
std::string_view take_while(std::string_view s, size_t& pos, Pred pred) {
  const size_t start = pos;
  while (pos < s.size() && pred(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// A quoted string at `pos` (its opening quote); false when it is not closed
// or holds a byte that is not a field character.
bool skip_quoted_string(std::string_view s, size_t& pos) {
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= s.size() || !is_field_char(s[pos])) return false;
      ++pos;
    } else if (!is_field_char(c)) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool is_http_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trim_http_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_http_field_line(std::string_view line) {
  if (line.empty() || is_ows(line.front())) return std::nullopt;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_http_ows(line.substr(colon + 1));
  // "Origin : x" — no space between the name and its colon.
  if (!is_http_token(name) || !std::all_of(value.begin(), value.end(), is_field_char)) return std::nullopt;
  return std::pair{name, value};
}

std::optional<uint64_t> parse_http_chunk_line(std::string_view line) {
  size_t pos = 0;
  const std::string_view digits = take_while(line, pos, ascii_is_hex_digit);
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  uint64_t size = 0;
  for (char c : digits) {
    const int v = ascii_is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10;
    size = size * 16 + static_cast<uint64_t>(v);
  }
  while (pos < line.size()) {
    take_while(line, pos, is_ows);
    if (pos >= line.size() || line[pos] != ';') return std::nullopt;
    ++pos;
    take_while(line, pos, is_ows);
    if (take_while(line, pos, is_tchar).empty()) return std::nullopt;
    size_t after_name = pos;
    take_while(line, after_name, is_ows);
    if (after_name >= line.size() || line[after_name] != '=') continue;  // no value; `pos` is at the spaces, if any
    pos = after_name + 1;
    take_while(line, pos, is_ows);
    if (pos < line.size() && line[pos] == '"') {
      if (!skip_quoted_string(line, pos)) return std::nullopt;
    } else if (take_while(line, pos, is_tchar).empty()) {
      return std::nullopt;
    }
  }
  return size;
}

}  // namespace vantrel
