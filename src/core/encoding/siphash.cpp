#include "core/encoding/siphash.h"

#include <cstddef>

namespace vantrel {

uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto word = [&](size_t at, size_t count) {
    uint64_t m = 0;
    for (size_t i = 0; i < count; ++i) m |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return m;
  };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t at = 0; at < whole; at += 8) compress(word(at, 8));
  compress(word(whole, bytes.size() - whole) | (uint64_t{bytes.size() & 0xFF} << 56));
  v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vantrel
