#include "core/secure_random.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel {

Result<std::vector<uint8_t>> secure_random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  for (size_t done = 0; done < count;) {
    const size_t chunk = std::min<size_t>(256, count - done);  // getentropy's limit
    if (getentropy(out.data() + done, chunk) != 0) return fail(std::strerror(errno));
    done += chunk;
  }
  return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Result<std::string> secure_random_hex(size_t count) {
  auto bytes = secure_random_bytes(count);
  if (!bytes) return fail(bytes.error());
  return to_hex(bytes->data(), bytes->size());
}

}  // namespace vantrel
