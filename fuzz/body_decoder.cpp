// The body decoders: never more output than the limit, and the same output,
// errors and end whether the coded bytes come whole or in pieces (short of
// the limit), within the memory budget of the limit.
#include <algorithm>

#include "check.h"
#include "shell/listener/body_decoder.h"

namespace {

struct Decoded {
  std::string out;
  bool ok = true;
  bool finished = false;
};

Decoded decode(const std::string& coding, std::string_view bytes, size_t piece, size_t limit) {
  Decoded d;
  auto decoder = vantrel::make_body_decoder(coding, vantrel::body_decoder_budget(limit));
  for (size_t at = 0; d.ok && at < bytes.size() && d.out.size() < limit; at += piece)
    d.ok = decoder->feed(bytes.substr(at, piece), d.out, limit);
  d.finished = decoder->finished();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kCodings[] = {"gzip", "deflate", "br"};
  static const size_t kLimits[] = {1, 13, 64, 1024, 4096, 65536};
  const std::string coding = kCodings[data[0] % 3];
  const size_t limit = kLimits[(data[0] >> 2) % 6];
  const size_t piece = data[1] % 16 + 1;
  const std::string_view bytes = vantrel::fuzz::bytes_of(data + 2, size - 2);
  const Decoded whole = decode(coding, bytes, std::max<size_t>(bytes.size(), 1), limit);
  const Decoded pieces = decode(coding, bytes, piece, limit);
  VANTREL_FUZZ_CHECK(whole.out.size() <= limit && pieces.out.size() <= limit);
  // Output before an error may differ with the pieces (brotli writes its
  // window out at other points); without one it may not.
  if (whole.ok && pieces.ok) VANTREL_FUZZ_CHECK(whole.out == pieces.out);
  if (whole.out.size() < limit && pieces.out.size() < limit) {
    VANTREL_FUZZ_CHECK(whole.ok == pieces.ok);
    VANTREL_FUZZ_CHECK(whole.finished == pieces.finished);
  }
  if (whole.finished) VANTREL_FUZZ_CHECK(whole.ok);
  if (pieces.finished) VANTREL_FUZZ_CHECK(pieces.ok);
  return 0;
}
