#include "core/encoding/base64.h"

#include <sodium.h>

namespace vantrel {

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                   nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  const size_t stopped = end == nullptr ? 0 : static_cast<size_t>(end - text.data());
  if (rc != 0 || stopped != text.size()) {
    if (stopped < text.size())
      return fail("invalid character at offset " + std::to_string(stopped));
    return fail("incomplete input (length or padding)");
  }
  out.resize(length);
  return out;
}

}  // namespace vantrel
