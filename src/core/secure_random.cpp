#include "core/secure_random.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/encoding/hex.h"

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

Result<std::string> secure_random_hex(size_t count) {
  auto bytes = secure_random_bytes(count);
  if (!bytes) return fail(bytes.error());
  return to_hex(bytes->data(), bytes->size());
}

}  // namespace vantrel
