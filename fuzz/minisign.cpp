// Minisign public keys and signatures as an update carries them: the bytes
// are tried as a key, as a signature and as their base64 forms; whatever
// parses is used in a verification, which must not fault.
#include "check.h"
#include "core/encoding/base64.h"
#include "core/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto key = parse_minisign_public_key(bytes);
  auto signature = parse_minisign_signature(bytes);
  if (auto decoded = decode_base64(bytes)) {
    if (!key) key = parse_minisign_public_key(*decoded);
    if (!signature) signature = parse_minisign_signature(*decoded);
  }
  if (key && signature) {
    auto verified = verify_minisign(*key, *signature, bytes);
    (void)verified;
  }
  return 0;
}
