#include "probes/claude_code.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/file_read.h"
#include "core/utf8.h"
#include "probes/registry.h"
#include "probes/session_table.h"
#include "probes/transcript_search.h"

namespace vantrel {

// ---- One transcript line ----
//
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

// ---- The probe ----

namespace {

constexpr uint64_t kFirstReadBytes = 65'536;
constexpr size_t kMaxReadBytes = 1'048'576;
constexpr int64_t kRecentNs = 600'000'000'000;
constexpr int64_t kFullCheckNs = 120'000'000'000;
// Replies remembered per session. A reply's lines, and the copies of a
// subagent's reply, come within moments of each other; the bound also
// covers a subagent transcript read 1 MiB a pass behind its copies.
constexpr size_t kRepliesKept = 8192;
constexpr std::string_view kSubagents = "subagents";

// FNV-1a over both ids, a zero byte between them.
uint64_t reply_key(const std::optional<std::string>& message_id, const std::optional<std::string>& request_id) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(message_id.value_or(""));
  mix(std::string_view("\0", 1));
  mix(request_id.value_or(""));
  return h;
}

// The session a collected path belongs to: a transcript's file stem, a
// subagent transcript's session folder (<session>/subagents/<file>).
std::string session_id_of(std::string_view path, bool subagent) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (subagent) {
    std::string_view folder = path.substr(0, slash - kSubagents.size() - 1);
    name = folder.substr(folder.rfind('/') + 1);
  } else {
    name.remove_suffix(6);  // ".jsonl"
  }
  return is_valid_utf8(name) ? std::string(name) : make_valid_utf8(name);
}

bool time_ns(const timespec& ts, int64_t& out) {
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (ts.tv_sec > kMaxSecs || ts.tv_sec < -kMaxSecs) return false;
  out = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return true;
}

// Whether `needle` (two bytes or more) occurs in `text`: candidates are
// found by their first two bytes, many positions at a time.
bool contains(std::string_view text, std::string_view needle) {
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const size_t n = needle.size();
  if (text.size() < n) return false;
  const char* const last = end - n;  // the last position a match can start at
  auto matches_at = [&](const char* at) { return std::memcmp(at + 2, needle.data() + 2, n - 2) == 0; };
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  while (last - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      if (matches_at(p + __builtin_ctz(mask))) return true;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p)
    if (p[0] == needle[0] && p[1] == needle[1] && matches_at(p)) return true;
  return false;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names in a folder, in listing order, with the type the listing
// reports; an error ends the listing with the names read before it.
void read_names(int fd, std::vector<std::string>& names, std::vector<unsigned char>* types = nullptr) {
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      if (!is_dot_entry(entry->d_name)) {
        names.emplace_back(entry->d_name);
        if (types != nullptr) types->push_back(entry->d_type);
      }
      at += entry->d_reclen;
    }
  }
}

}  // namespace

void ClaudeCodeProbe::ReplyLedger::add(const std::optional<std::string>& message_id,
                                       const std::optional<std::string>& request_id, uint64_t tokens, double cost,
                                       uint64_t& total_tokens, double& total_cost) {
  if (!message_id && !request_id) {
    total_tokens = add_saturating(total_tokens, tokens);
    total_cost = add_cost(total_cost, cost);
    return;
  }
  const uint64_t key = reply_key(message_id, request_id);
  auto [it, fresh] = counted_.try_emplace(key);
  if (fresh) {
    if (order_.size() < kRepliesKept) {
      order_.push_back(key);
    } else {
      counted_.erase(order_[next_]);
      order_[next_] = key;
      next_ = (next_ + 1) % kRepliesKept;
    }
  }
  Counted& counted = it->second;  // forgetting another key leaves it in place
  if (tokens > counted.tokens) {
    total_tokens = add_saturating(total_tokens, tokens - counted.tokens);
    counted.tokens = tokens;
  }
  if (cost > counted.cost) {
    total_cost = add_cost(total_cost, cost - counted.cost);
    counted.cost = cost;
  }
}

ClaudeCodeProbe::ClaudeCodeProbe(std::optional<std::filesystem::path> root, const Clock& clock, int64_t settle_ns)
    : clock_(clock), settle_ns_(settle_ns) {
  if (root) root_ = root->string();
}

ClaudeCodeProbe::~ClaudeCodeProbe() = default;

bool ClaudeCodeProbe::available() {
  if (!root_) return false;
  struct stat st;
  return ::stat(root_->c_str(), &st) == 0;
}

uint32_t ClaudeCodeProbe::intern(std::string_view path, bool subagent) {
  auto found = path_ids_.find(path);
  if (found != path_ids_.end()) return found->second;
  const auto id = static_cast<uint32_t>(paths_.size());
  paths_.emplace_back(path);
  path_ids_.emplace(paths_.back(), id);
  known_.push_back(0);
  active_.push_back(0);
  subagent_.push_back(subagent ? 1 : 0);
  listed_pass_.push_back(0);
  project_of_.push_back(0);
  return id;
}

namespace {

// What identifies a folder's state; false when its times can't be held.
template <class Stamp>
bool stamp_of(const struct stat& st, Stamp& stamp) {
  stamp.dev = static_cast<uint64_t>(st.st_dev);
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  return time_ns(st.st_mtim, stamp.mtime_ns) && time_ns(st.st_ctim, stamp.ctime_ns);
}

// Whether a folder had been unchanged since before `before` when it was listed.
template <class Stamp>
bool settled_since(const Stamp& stamp, int64_t before) {
  return stamp.mtime_ns < before && stamp.ctime_ns < before;
}

}  // namespace

const ClaudeCodeProbe::Folder* ClaudeCodeProbe::list_folder(int root_fd, const std::string& relative,
                                                              bool subagents, bool& complete) {
  // A folder's time stamps can't tell apart changes made within one tick of
  // the file system's clock, so a listing is trusted again only once the
  // folder had been unchanged for a while when it was made. This is about
  // the file system's own times, hence the real clock.
  const int64_t settled_before = system_clock().wall_ns() - settle_ns_;
  struct stat st;
  // Only folders are listed (a link to one counts); anything else is passed over.
  if (::fstatat(root_fd, relative.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    folders_.erase(relative);
    return nullptr;
  }
  FolderStamp stamp;
  const bool stamped = stamp_of(st, stamp);
  auto found = folders_.find(relative);
  if (stamped && found != folders_.end() && found->second.settled && found->second.stamp == stamp)
    return &found->second;
  int fd = ::openat(root_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (found != folders_.end()) folders_.erase(found);
    complete = false;
    return nullptr;
  }
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  read_names(fd, names, &types);
  ::close(fd);
  ++folders_listed_;
  Folder folder;
  folder.stamp = stamp;
  folder.settled = stamped && settled_since(stamp, settled_before);
  std::string path = *root_ + "/" + relative + "/";
  const size_t prefix = path.size();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (has_jsonl_extension(name)) {
      path.resize(prefix);
      path += name;
      folder.ids.push_back(intern(path, subagents));
    } else if (!subagents && (types[i] == DT_DIR || types[i] == DT_LNK || types[i] == DT_UNKNOWN)) {
      folder.session_dirs.push_back(name);
    }
  }
  std::sort(folder.session_dirs.begin(), folder.session_dirs.end());
  return &folders_.insert_or_assign(relative, std::move(folder)).first->second;
}

bool ClaudeCodeProbe::list_transcripts(bool fresh, int root_fd, std::vector<uint32_t>& out, bool& complete) {
  if (fresh) {
    // Every folder is listed afresh; the paths keep their ids (the table is
    // compacted once deleted transcripts pile up, see forget_unlisted).
    root_stamp_.reset();
    root_names_.clear();
    folders_.clear();
    std::fill(known_.begin(), known_.end(), 0);
  }
  if (root_fd < 0) return false;
  const int64_t settled_before = system_clock().wall_ns() - settle_ns_;
  struct stat st;
  FolderStamp stamp;
  const bool stamped = ::fstat(root_fd, &st) == 0 && stamp_of(st, stamp);
  if (!(stamped && root_stamp_ && *root_stamp_ == stamp && root_settled_)) {
    root_names_.clear();
    read_names(root_fd, root_names_);
    ++folders_listed_;
    if (stamped) {
      root_stamp_ = stamp;
      root_settled_ = settled_since(stamp, settled_before);
    } else {
      root_stamp_.reset();
    }
  }
  projects_.assign(root_names_.size(), nullptr);
  for (size_t i = 0; i < root_names_.size(); ++i) {
    const Folder* project = list_folder(root_fd, root_names_[i], false, complete);
    if (project == nullptr) continue;
    projects_[i] = project;
    out.insert(out.end(), project->ids.begin(), project->ids.end());
    for (uint32_t id : project->ids) project_of_[id] = static_cast<uint32_t>(i);
  }
  return true;
}

void ClaudeCodeProbe::look_at_subagents(int root_fd, bool full, std::vector<Recent>& recent, bool& complete) {
  // Which session folders: those of the sessions whose own transcript is
  // recent, those whose subagents were recent on the previous pass and, on
  // a full check, all. A subagent's transcript not there at the previous
  // pass is new only where its session folder was looked at then, or where
  // its session's own transcript is new.
  std::vector<std::pair<std::string, bool>> chosen;  // (project/session, its own transcript is new)
  std::unordered_set<std::string> taken;
  auto choose = [&](std::string key, bool session_created) {
    if (taken.insert(key).second) chosen.emplace_back(std::move(key), session_created);
  };
  const size_t mains = recent.size();
  for (size_t i = 0; i < mains; ++i) {
    const auto& dirs = projects_[project_of_[recent[i].id]]->session_dirs;
    if (dirs.empty()) continue;
    std::string_view key = paths_[recent[i].id];  // <root>/<project>/<session>.jsonl
    key.remove_prefix(root_->size() + 1);
    key.remove_suffix(6);
    if (std::binary_search(dirs.begin(), dirs.end(), key.substr(key.find('/') + 1)))
      choose(std::string(key), recent[i].created);
  }
  for (const std::string& key : active_session_dirs_) choose(key, false);
  if (full) {
    for (size_t i = 0; i < root_names_.size(); ++i) {
      if (projects_[i] == nullptr) continue;
      for (const std::string& name : projects_[i]->session_dirs) choose(root_names_[i] + "/" + name, false);
    }
  }

  std::unordered_set<std::string> active;
  const int64_t now = clock_.wall_ns();
  std::string relative;
  for (auto& [key, session_created] : chosen) {
    const bool looked_before = previous_pass_looked_.count(key) != 0;
    relative = key;
    relative += '/';
    relative += kSubagents;
    const Folder* agents = list_folder(root_fd, relative, true, complete);
    if (agents == nullptr) continue;
    for (uint32_t id : agents->ids) {
      const bool created =
          previous_listing_complete_ && listed_pass_[id] + 1 != pass_ && (looked_before || session_created);
      listed_pass_[id] = pass_;
      struct stat st;
      int64_t modified = 0;
      if (::stat(paths_[id].c_str(), &st) != 0 || !time_ns(st.st_mtim, modified)) continue;
      if (modified > now || now - modified > kRecentNs) continue;
      recent.push_back(Recent{id, static_cast<uint64_t>(st.st_size), created});
      active.insert(key);
    }
  }
  previous_pass_looked_ = std::move(taken);
  active_session_dirs_ = std::move(active);
}

void ClaudeCodeProbe::forget_unlisted() {
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  size_t unlisted = 0;
  for (uint64_t pass : listed_pass_) unlisted += pass != pass_ ? 1 : 0;
  if (unlisted <= 64 || unlisted <= paths_.size() / 2) return;
  std::vector<uint32_t> renumbered(paths_.size(), kGone);
  std::deque<std::string> paths;
  std::unordered_map<std::string_view, uint32_t> path_ids;
  std::vector<uint8_t> known, active, subagent;
  std::vector<uint64_t> listed_pass;
  std::vector<uint32_t> project_of;
  for (uint32_t id = 0; id < paths_.size(); ++id) {
    if (listed_pass_[id] != pass_) continue;
    renumbered[id] = static_cast<uint32_t>(paths.size());
    paths.push_back(std::move(paths_[id]));
    path_ids.emplace(paths.back(), renumbered[id]);
    known.push_back(known_[id]);
    active.push_back(active_[id]);
    subagent.push_back(subagent_[id]);
    listed_pass.push_back(listed_pass_[id]);
    project_of.push_back(project_of_[id]);
  }
  paths_ = std::move(paths);
  path_ids_ = std::move(path_ids);
  known_ = std::move(known);
  active_ = std::move(active);
  subagent_ = std::move(subagent);
  listed_pass_ = std::move(listed_pass);
  project_of_ = std::move(project_of);
  // The remembered listings name the old ids: listed afresh next time.
  projects_.clear();
  folders_.clear();
  root_stamp_.reset();
  for (auto& [id, session] : sessions_) {
    std::erase_if(session.files, [&](auto& f) {
      f.first = renumbered[f.first];
      return f.first == kGone;
    });
  }
}

void ClaudeCodeProbe::read_new_lines(const std::string& path, bool subagent, Session& session, FileCursor& file,
                                     bool count, uint64_t& tokens, double& cost) {
  // Swapped for a FIFO or a device since it was listed, it is not read: a
  // pass must neither wait on a writer nor read without end.
  if (!buffer_) buffer_.reset(new char[kMaxReadBytes]);
  char* data = buffer_.get();
  const auto read = read_file_into(path, file.offset, data, kMaxReadBytes);
  if (!read) return;
  const size_t got = *read;
  bytes_read_ += got;

  const char* last_lf = static_cast<const char*>(memrchr(data, '\n', got));
  size_t taken = last_lf != nullptr ? static_cast<size_t>(last_lf - data) + 1 : (got >= kMaxReadBytes ? got : 0);
  if (taken == 0) return;

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < taken;) {
    const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', taken - start));
    size_t stop = lf != nullptr ? static_cast<size_t>(lf - data) : taken;
    std::string_view line(data + start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = stop + 1;
  }

  ClaudeLine facts;
  if (count) {
    for (std::string_view line : lines) {
      if (!read_claude_line(line, facts)) continue;
      // A subagent speaks for itself: its role and model are not the session's.
      if (!subagent && !facts.sidechain) {
        if (facts.role) session.role = std::move(facts.role);
        if (facts.model) session.model = std::move(facts.model);
      }
      if (!session.cwd && facts.cwd) session.cwd = std::move(facts.cwd);
      session.replies.add(facts.message_id, facts.request_id, facts.tokens, facts.cost_usd, tokens, cost);
      if (facts.copied)
        session.replies.add(facts.copied->message_id, facts.copied->request_id, facts.copied->tokens, 0.0, tokens,
                            cost);
    }
  } else {
    // The totals of these lines don't count, so only the facts that survive
    // them are looked for: the last role and model, the first folder. A
    // line can name a key only if it holds the key's text or a \u escape,
    // so other lines needn't be parsed for it.
    auto may_name = [](std::string_view line, std::string_view quoted_key) {
      return contains(line, quoted_key) || contains(line, "\\u");
    };
    bool need_role = !subagent, need_model = !subagent;
    for (size_t i = lines.size(); i-- > 0 && (need_role || need_model);) {
      if (!need_role && !may_name(lines[i], "\"model\"")) continue;
      if (!read_claude_line(lines[i], facts) || facts.sidechain) continue;
      if (need_role && facts.role) {
        session.role = std::move(facts.role);
        need_role = false;
      }
      if (need_model && facts.model) {
        session.model = std::move(facts.model);
        need_model = false;
      }
    }
    for (size_t i = 0; i < lines.size() && !session.cwd; ++i) {
      if (!may_name(lines[i], "\"cwd\"")) continue;
      if (read_claude_line(lines[i], facts) && facts.cwd) session.cwd = std::move(facts.cwd);
    }
  }
  file.offset += taken;
}

std::vector<SessionObservation> ClaudeCodeProbe::scan() {
  std::vector<SessionObservation> out;
  if (!root_) {
    sessions_.clear();
    return out;
  }
  if (pass_ < std::numeric_limits<uint64_t>::max()) ++pass_;

  const int64_t mono = clock_.mono_ns();
  const bool full = !last_full_check_mono_ns_ || mono - *last_full_check_mono_ns_ >= kFullCheckNs;
  std::vector<uint32_t> listed;
  std::vector<Recent> recent;
  bool complete = true;
  const int root_fd = ::open(root_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool listed_root = list_transcripts(full, root_fd, listed, complete);
  if (listed_root) {
    const int64_t now = clock_.wall_ns();
    for (uint32_t id : listed) {
      // Listed now but not at a previous pass that saw every folder: it
      // has no history, all of it is the session's work since then.
      const bool created = previous_listing_complete_ && listed_pass_[id] + 1 != pass_;
      listed_pass_[id] = pass_;
      if (!full && known_[id] != 0 && active_[id] == 0) continue;
      struct stat st;
      int64_t modified = 0;
      if (::stat(paths_[id].c_str(), &st) != 0 || !time_ns(st.st_mtim, modified)) continue;
      if (modified > now || now - modified > kRecentNs) continue;
      recent.push_back(Recent{id, static_cast<uint64_t>(st.st_size), created});
    }
    if (full) last_full_check_mono_ns_ = mono;
    for (uint32_t id : listed) known_[id] = 1;
    std::fill(active_.begin(), active_.end(), 0);
    for (const Recent& r : recent) active_[r.id] = 1;
    look_at_subagents(root_fd, full, recent, complete);
    previous_listing_complete_ = complete;
  } else {
    previous_listing_complete_ = false;
  }
  if (root_fd >= 0) ::close(root_fd);

  // One observation per recent transcript of a session's own, in order; a
  // subagent's transcript adds to its session's first one, or stands for
  // its session when the session's own transcript is not recent.
  struct Slot {
    Session* session;
    SessionObservation observation;
    bool working = false;  // new or grown
    bool grew = false;     // grown since a previous pass
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string_view, size_t> first_slot;  // by session id (the keys of sessions_)
  std::vector<std::pair<size_t, uint32_t>> reads;           // (slot, index into recent)
  slots.reserve(recent.size());
  first_slot.reserve(recent.size());
  reads.reserve(recent.size());
  for (uint32_t i = 0; i < recent.size(); ++i) {
    const bool subagent = subagent_[recent[i].id] != 0;
    std::string id = session_id_of(paths_[recent[i].id], subagent);
    auto first = first_slot.find(id);
    if (!subagent || first == first_slot.end()) {
      auto session = sessions_.try_emplace(std::move(id)).first;
      SessionObservation o;
      o.tool = "claude-code";
      o.external_id = session->first;
      o.source = "probe";
      if (first == first_slot.end()) first_slot.emplace(session->first, slots.size());
      slots.push_back(Slot{&session->second, std::move(o)});
      reads.emplace_back(slots.size() - 1, i);
    } else {
      reads.emplace_back(first->second, i);
    }
  }
  // Sessions and files not recent in this pass are forgotten.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (first_slot.count(it->first) == 0)
      it = sessions_.erase(it);
    else
      ++it;
  }

  for (const auto& [slot_index, i] : reads) {
    Slot& slot = slots[slot_index];
    const Recent& r = recent[i];
    const bool subagent = subagent_[r.id] != 0;
    auto& files = slot.session->files;
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == r.id; });
    const bool fresh = it == files.end();
    if (fresh) it = files.insert(files.end(), {r.id, FileCursor{}});
    FileCursor& file = it->second;
    if (fresh) file.offset = r.created || r.size < kFirstReadBytes ? 0 : r.size - kFirstReadBytes;
    file.seen_pass = pass_;
    const uint64_t previous = file.last_size;
    file.last_size = r.size;

    const bool count = !fresh || r.created;
    uint64_t tokens = 0;
    double cost = 0.0;
    if (r.size > file.offset) read_new_lines(paths_[r.id], subagent, *slot.session, file, count, tokens, cost);
    slot.observation.tokens = add_saturating(slot.observation.tokens, tokens);
    slot.observation.cost_usd = add_cost(slot.observation.cost_usd, cost);
    if (previous == 0 || r.size > previous) slot.working = true;
    if (previous != 0 && r.size > previous) slot.grew = true;
  }

  out.reserve(slots.size());
  for (Slot& slot : slots) {
    Session& session = *slot.session;
    std::erase_if(session.files, [&](const auto& f) { return f.second.seen_pass != pass_; });
    SessionObservation& o = slot.observation;
    o.project_path = session.cwd;
    o.model = session.model;
    if (slot.working)
      o.state = SessionState::Working;
    else if (session.role && *session.role == "assistant")
      o.state = SessionState::WaitingUser;
    else
      o.state = SessionState::Running;
    o.working = slot.grew;
    out.push_back(std::move(o));
  }
  // A folder that could not be opened this time lists nothing: its
  // transcripts are not gone, so the table keeps them until a full check
  // sees every folder.
  if (full && listed_root && complete) forget_unlisted();
  return out;
}

std::unique_ptr<Probe> make_claude_code_probe(const ProbeContext& context) {
  std::optional<std::filesystem::path> root;
  if (context.home) root = *context.home / ".claude" / "projects";
  return std::make_unique<ClaudeCodeProbe>(std::move(root), probe_clock(context));
}

}  // namespace vantrel
