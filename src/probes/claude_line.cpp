#include "probes/claude_line.h"

#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.h"
#include "probes/session_table.h"

namespace vantrel {

// A small validating reader instead of a DOM parser: a transcript line is
// mostly message text nobody here needs, so everything but the few known
// keys is checked for well-formedness and skipped without being stored.

namespace {

constexpr int kMaxNesting = 128;

struct Number {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool integer = false;  // no fraction, no exponent
  bool negative = false;
  bool fits_u64 = false;
  uint64_t value = 0;
};

enum class Got { Null, String, Number, Other };

class LineReader {
 public:
  explicit LineReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  // A string; `out` views the input, or `storage` when it had escapes.
  bool string(std::string_view& out, std::string& storage) {
    if (!consume('"')) return false;
    const char* start = p_;
    skip_plain();
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    storage.assign(start, static_cast<size_t>(p_ - start));
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = storage;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        storage.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': storage.push_back('"'); break;
        case '\\': storage.push_back('\\'); break;
        case '/': storage.push_back('/'); break;
        case 'b': storage.push_back('\b'); break;
        case 'f': storage.push_back('\f'); break;
        case 'n': storage.push_back('\n'); break;
        case 'r': storage.push_back('\r'); break;
        case 't': storage.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!consume('\\') || !consume('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(storage, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool skip_string() {
    if (!consume('"')) return false;
    for (;;) {
      skip_plain();
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ >= end_) return false;
        char e = *p_++;
        if (e == 'u') {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!consume('\\') || !consume('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
        } else if (!is_simple_escape(e)) {
          return false;
        }
      }
      // any other byte is one skip_plain stopped short of: keep going
    }
  }

  bool number(Number& n) {
    n = Number{};
    n.begin = p_;
    if (consume('-')) n.negative = true;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
      n.fits_u64 = true;
    } else if (*p_ >= '1' && *p_ <= '9') {
      n.fits_u64 = true;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        if (n.value > (std::numeric_limits<uint64_t>::max() - d) / 10) n.fits_u64 = false;
        if (n.fits_u64) n.value = n.value * 10 + d;
        ++p_;
      }
    } else {
      return false;
    }
    n.integer = true;
    if (consume('.')) {
      n.integer = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      n.integer = false;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    n.end = p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    switch (peek()) {
      case '"': return skip_string();
      case '{': {
        if (depth + 1 > kMaxNesting) return false;
        ++p_;
        ws();
        if (consume('}')) return true;
        for (;;) {
          ws();
          if (!skip_string()) return false;
          ws();
          if (!consume(':')) return false;
          ws();
          if (!skip_value(depth + 1)) return false;
          ws();
          if (consume(',')) continue;
          return consume('}');
        }
      }
      case '[': {
        if (depth + 1 > kMaxNesting) return false;
        ++p_;
        ws();
        if (consume(']')) return true;
        for (;;) {
          ws();
          if (!skip_value(depth + 1)) return false;
          ws();
          if (consume(',')) continue;
          return consume(']');
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        Number n;
        return number(n);
      }
    }
  }

  // Any value; strings are kept in `text`, numbers in `num`.
  bool any(int depth, Got& got, std::optional<std::string>* text, Number* num) {
    char c = peek();
    if (c == '"') {
      got = Got::String;
      if (text == nullptr) return skip_string();
      std::string_view view;
      std::string storage;
      if (!string(view, storage)) return false;
      // Lines are read as raw bytes: bytes outside strings must be ASCII
      // anyway, so invalid UTF-8 matters only in the texts kept.
      *text = is_valid_utf8(view) ? std::string(view) : make_valid_utf8(view);
      return true;
    }
    if (c == 'n') {
      got = Got::Null;
      return literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      got = Got::Number;
      Number local;
      return number(num != nullptr ? *num : local);
    }
    got = Got::Other;
    return skip_value(depth);
  }

 private:
  static bool is_simple_escape(char e) {
    return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
  }

  // Moves past ordinary string bytes (not '"', '\\' or a control
  // character), many at a time while it can.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#else
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      // Nonzero when some byte is '"', '\\' or below 0x20 (bytes with their
      // own high bit set never count).
      const uint64_t special = ((quote - kOnes) | (slash - kOnes) | (w - kOnes * 0x20)) & ~w & kHigh;
      if (special != 0) break;
      p_ += 8;
    }
#endif
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++p_;
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = *p_++;
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const char* p_;
  const char* end_;
};

// Walks the members of an object whose "{" comes next, calling
// `member(key, reader)` for each; the callback reads the value.
template <class F>
bool members(LineReader& r, F&& member) {
  if (!r.consume('{')) return false;
  r.ws();
  if (r.consume('}')) return true;
  std::string storage;
  for (;;) {
    r.ws();
    std::string_view key;
    if (!r.string(key, storage)) return false;
    r.ws();
    if (!r.consume(':')) return false;
    r.ws();
    if (!member(key)) return false;
    r.ws();
    if (r.consume(',')) continue;
    return r.consume('}');
  }
}

// True once per key; a second sighting of a known key spoils the record.
bool first_time(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

// `depth`: the nesting of the object's members.
bool read_usage(LineReader& r, uint64_t& tokens, int depth) {
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[4] = {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                                "cache_read_input_tokens"};
  return members(r, [&](std::string_view key) {
    for (int i = 0; i < 4; ++i) {
      if (key != kKeys[i]) continue;
      if (!first_time(seen[i])) return false;
      Got got;
      Number n;
      if (!r.any(depth, got, nullptr, &n)) return false;
      if (got == Got::Number && n.integer && !n.negative && n.fits_u64) tokens = add_saturating(tokens, n.value);
      return true;
    }
    return r.skip_value(depth);
  });
}

struct MessageFacts {
  bool role_given = false;  // present and not null
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> id;
  uint64_t tokens = 0;
};

bool read_message(LineReader& r, MessageFacts& m, int depth) {
  bool seen_role = false, seen_model = false, seen_usage = false, seen_id = false;
  return members(r, [&](std::string_view key) {
    Got got;
    if (key == "id") {
      if (!first_time(seen_id)) return false;
      return r.any(depth, got, &m.id, nullptr);
    }
    if (key == "role") {
      if (!first_time(seen_role)) return false;
      if (!r.any(depth, got, &m.role, nullptr)) return false;
      m.role_given = got != Got::Null;
      return true;
    }
    if (key == "model") {
      if (!first_time(seen_model)) return false;
      return r.any(depth, got, &m.model, nullptr);
    }
    if (key == "usage") {
      if (!first_time(seen_usage)) return false;
      if (r.peek() == 'n') return r.literal("null");
      if (r.peek() != '{') return false;
      return read_usage(r, m.tokens, depth + 1);
    }
    return r.skip_value(depth);
  });
}

// The "data" of a line, when it is an object: a subagent's reply copied
// into the session's transcript is {"message": {"message": {...},
// "requestId": ...}, "type": "agent_progress", ...}.
struct CopiedFacts {
  std::optional<std::string> type;
  bool has_message = false;
  MessageFacts message;
  std::optional<std::string> request_id;
};

bool read_copied_reply(LineReader& r, CopiedFacts& c) {
  bool seen_message = false, seen_request = false;
  return members(r, [&](std::string_view key) {
    Got got;
    if (key == "message") {
      if (!first_time(seen_message)) return false;
      if (r.peek() != '{') return r.skip_value(3);
      c.has_message = true;
      return read_message(r, c.message, 4);
    }
    if (key == "requestId") {
      if (!first_time(seen_request)) return false;
      return r.any(3, got, &c.request_id, nullptr);
    }
    return r.skip_value(3);
  });
}

bool read_data(LineReader& r, CopiedFacts& c) {
  bool seen_type = false, seen_message = false;
  return members(r, [&](std::string_view key) {
    Got got;
    if (key == "type") {
      if (!first_time(seen_type)) return false;
      return r.any(2, got, &c.type, nullptr);
    }
    if (key == "message") {
      if (!first_time(seen_message)) return false;
      if (r.peek() != '{') return r.skip_value(2);
      return read_copied_reply(r, c);
    }
    return r.skip_value(2);
  });
}

bool parse_cost(const Number& n, double& cost) {
  auto [end, ec] = std::from_chars(n.begin, n.end, cost);
  if (ec == std::errc()) return end == n.end;
  if (ec != std::errc::result_out_of_range) return false;
  // Too small to hold reads as zero; too large to hold is no number.
  std::string_view text(n.begin, static_cast<size_t>(n.end - n.begin));
  size_t e = text.find_first_of("eE");
  bool tiny = e != std::string_view::npos ? (e + 1 < text.size() && text[e + 1] == '-')
                                          : text.find('.') != std::string_view::npos &&
                                                text.substr(n.negative ? 1 : 0, 2) == "0.";
  if (!tiny) return false;
  cost = n.negative ? -0.0 : 0.0;
  return true;
}

}  // namespace

bool read_claude_line(std::string_view line, ClaudeLine& out) {
  out = ClaudeLine{};
  LineReader r(line);
  r.ws();
  if (r.peek() != '{') return false;
  bool seen_type = false, seen_cwd = false, seen_message = false, seen_cost = false, seen_request = false,
       seen_sidechain = false, seen_data = false;
  std::optional<std::string> type;
  bool has_message = false;
  MessageFacts message;
  CopiedFacts copied;
  bool ok = members(r, [&](std::string_view key) {
    Got got;
    if (key == "type") {
      if (!first_time(seen_type)) return false;
      return r.any(1, got, &type, nullptr);
    }
    if (key == "cwd") {
      if (!first_time(seen_cwd)) return false;
      return r.any(1, got, &out.cwd, nullptr);
    }
    if (key == "message") {
      if (!first_time(seen_message)) return false;
      if (r.peek() == 'n') return r.literal("null");
      if (r.peek() != '{') return false;
      has_message = true;
      return read_message(r, message, 2);
    }
    if (key == "isSidechain") {
      if (!first_time(seen_sidechain)) return false;
      if (r.peek() == 't') return out.sidechain = r.literal("true");
      return r.skip_value(1);
    }
    if (key == "data") {
      if (!first_time(seen_data)) return false;
      if (r.peek() != '{') return r.skip_value(1);
      return read_data(r, copied);
    }
    if (key == "requestId") {
      if (!first_time(seen_request)) return false;
      return r.any(1, got, &out.request_id, nullptr);
    }
    if (key == "costUSD") {
      if (!first_time(seen_cost)) return false;
      Number n;
      if (!r.any(1, got, nullptr, &n)) return false;
      if (got == Got::Number && !parse_cost(n, out.cost_usd)) return false;
      return true;
    }
    return r.skip_value(1);
  });
  if (!ok) return false;
  r.ws();
  if (!r.at_end()) return false;
  if (has_message && message.role_given)
    out.role = std::move(message.role);
  else
    out.role = std::move(type);
  out.model = std::move(message.model);
  out.message_id = std::move(message.id);
  out.tokens = message.tokens;
  if (copied.has_message && copied.type && *copied.type == "agent_progress")
    out.copied = ClaudeLine::Copied{std::move(copied.message.id), std::move(copied.request_id), copied.message.tokens};
  return true;
}

}  // namespace vantrel
