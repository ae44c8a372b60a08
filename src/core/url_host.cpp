#include "core/url_host.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

// C0 controls, space, "#", "%", "/", ":", "<", ">", "?", "@", "[", "\",
// "]", "^", "|" and DEL may not stand in a domain.
bool is_forbidden_in_domain(char32_t cp) {
  if (cp <= 0x20 || cp == 0x7F) return true;
  return cp < 0x80 && std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(cp)) != std::string_view::npos;
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points outside ASCII that the IDNA mapping turns into text with a
// forbidden code point (the no-break and other spaces, spacing accents,
// fullwidth and small forms of "/", ":", "#", "%" ...), or that it refuses
// outright (C1 controls, the ogham space, the line and paragraph separators,
// the replacement character that invalid UTF-8 decodes to). The first kind
// are the code points whose compatibility decomposition (NFKC) holds a
// forbidden code point.
constexpr CodePointRange kRefusedOutsideAscii[] = {
    {0x80, 0xA0}, {0xA8, 0xA8}, {0xAF, 0xAF}, {0xB4, 0xB4}, {0xB8, 0xB8}, {0x2D8, 0x2DD}, {0x37A, 0x37A},
    {0x384, 0x385}, {0x1680, 0x1680}, {0x1FBD, 0x1FBD}, {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF}, {0x1FDD, 0x1FDF},
    {0x1FED, 0x1FEE}, {0x1FFD, 0x1FFE}, {0x2000, 0x200A}, {0x2017, 0x2017}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x203E, 0x203E}, {0x2047, 0x2049}, {0x205F, 0x205F}, {0x2100, 0x2101},
    {0x2105, 0x2106}, {0x2A74, 0x2A74}, {0x3000, 0x3000}, {0x309B, 0x309C}, {0xFC5E, 0xFC63},
    {0xFDFA, 0xFDFB}, {0xFE13, 0xFE13}, {0xFE16, 0xFE16}, {0xFE47, 0xFE4C}, {0xFE55, 0xFE56},
    {0xFE5F, 0xFE5F}, {0xFE64, 0xFE65}, {0xFE68, 0xFE68}, {0xFE6A, 0xFE6B}, {0xFE70, 0xFE70},
    {0xFE72, 0xFE72}, {0xFE74, 0xFE74}, {0xFE76, 0xFE76}, {0xFE78, 0xFE78}, {0xFE7A, 0xFE7A},
    {0xFE7C, 0xFE7C}, {0xFE7E, 0xFE7E}, {0xFF03, 0xFF03}, {0xFF05, 0xFF05}, {0xFF0F, 0xFF0F},
    {0xFF1A, 0xFF1A}, {0xFF1C, 0xFF1C}, {0xFF1E, 0xFF20}, {0xFF3B, 0xFF3E}, {0xFF5C, 0xFF5C},
    {0xFFE3, 0xFFE3}, {0xFFFD, 0xFFFD},
};

bool is_refused_outside_ascii(char32_t cp) {
  const auto* end = std::end(kRefusedOutsideAscii);
  const auto* it = std::lower_bound(std::begin(kRefusedOutsideAscii), end, cp,
                                    [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (size_t dot; (dot = host.find('.', start)) != std::string_view::npos; start = dot + 1)
    labels.push_back(host.substr(start, dot - start));
  labels.push_back(host.substr(start));
  return labels;
}

constexpr uint64_t kPastIpv4 = uint64_t{1} << 32;

// One part of an IPv4 address: decimal, hexadecimal after "0x" or octal
// after "0" ("0x" alone is 0). Values past 32 bits all come back as 2^32.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit = radix;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kPastIpv4);
  }
  return value;
}

// A host whose last label (before one final dot) is a number is read as an
// IPv4 address, and refused when it is none.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels = split_labels(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value();
}

// "127.1", "0x7f.0.0.1" and "2130706433." all give "127.0.0.1".
std::optional<std::string> ipv4_address(std::string_view host) {
  std::vector<std::string_view> labels = split_labels(host);
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view label : labels) {
    const auto n = ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last is one byte; the last fills the bytes left.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const size_t left = 5 - numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * left))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::optional<std::string> web_url_host(std::string_view host) {
  if (host.empty()) return std::string();
  if (host[0] == '[') return std::string(host);  // libcurl checks the IPv6 address itself
  if (!is_valid_utf8(host)) return std::nullopt;
  for (size_t i = 0; i < host.size();) {
    const char32_t cp = next_code_point(host, i);
    if (cp < 0x80 ? is_forbidden_in_domain(cp) : is_refused_outside_ascii(cp)) return std::nullopt;
  }
  std::string lower = ascii_lower(host);
  if (ends_in_number(lower)) return ipv4_address(lower);
  return lower;
}

}  // namespace vantrel
