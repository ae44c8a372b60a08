// ASCII-only case folding and classification, for text that protocols and
// file formats define in ASCII (header names and tokens, URL schemes and
// hosts, application names, numbers). Unlike <cctype>, these never depend on
// the process locale: in tr_TR "I" folds to a dotless i, and in single-byte
// locales bytes of 0x80 and above count as letters. Other bytes are left as
// they are.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

inline constexpr bool ascii_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline constexpr bool ascii_is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline constexpr bool ascii_is_alpha(char c) { return ascii_is_upper(c) || ascii_is_lower(c); }
inline constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool ascii_is_alnum(char c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
inline constexpr bool ascii_is_hex_digit(char c) {
  return ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr bool ascii_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline constexpr char ascii_lower(char c) { return ascii_is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
inline constexpr char ascii_upper(char c) { return ascii_is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace vantrel
