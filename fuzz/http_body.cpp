// The listener's body reader, lengths and chunked bodies in every coding,
// over a real socket that hands the bytes over one read at a time (a
// sequenced-packet pair): the same bytes give the same body whole and in
// pieces, never more than the limit, and a plain body taken whole is the
// bytes sent.
#include <fcntl.h>
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "shell/listener/http_connection.h"

namespace {

using namespace vantrel;

struct Read {
  bool ok = false;  // the bytes could be handed over
  std::string body;
  bool complete = false;
  bool malformed = false;
};

// At most this many reads, so every piece fits the socket's buffer at once.
constexpr size_t kMaxPieces = 64;

Read read_body(const BodyFraming& framing, std::string_view bytes, size_t piece, size_t limit) {
  Read out;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return out;
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  const size_t step = std::max({piece, (bytes.size() + kMaxPieces - 1) / kMaxPieces, size_t{1}});
  bool sent = true;
  for (size_t at = 0; sent && at < bytes.size(); at += step)
    sent = ::send(pair[1], bytes.data() + at, std::min(step, bytes.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  ::shutdown(pair[1], SHUT_WR);
  if (sent) {
    HttpConnection conn;
    conn.fd = pair[0];
    RequestBody body(conn, framing, std::chrono::seconds(1));
    out.body = body.read(limit);
    out.complete = body.complete();
    out.malformed = body.malformed();
    out.ok = true;
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kCodings[] = {"", "gzip", "deflate", "br"};
  static const size_t kLimits[] = {1, 13, 64, 1024, 4096, 65536};
  BodyFraming framing;
  framing.kind = data[0] & 1 ? BodyFraming::Kind::chunked : BodyFraming::Kind::length;
  framing.content_coding = kCodings[(data[0] >> 1) % 4];
  const size_t limit = kLimits[(data[0] >> 3) % 6];
  const size_t piece = data[1] % 32 + 1;
  const std::string_view bytes = fuzz::bytes_of(data + 3, size - 3);
  // A length a few bytes either side of what was sent.
  framing.length = bytes.size() - std::min<size_t>(bytes.size(), data[2] % 4) + (data[2] >> 6);
  const Read whole = read_body(framing, bytes, 0, limit);
  const Read pieces = read_body(framing, bytes, piece, limit);
  if (!whole.ok || !pieces.ok) return 0;
  VANTREL_FUZZ_CHECK(whole.body == pieces.body);
  VANTREL_FUZZ_CHECK(whole.complete == pieces.complete);
  VANTREL_FUZZ_CHECK(whole.malformed == pieces.malformed);
  VANTREL_FUZZ_CHECK(whole.body.size() <= limit);
  if (whole.malformed) VANTREL_FUZZ_CHECK(whole.body.empty() && !whole.complete);
  if (framing.kind == BodyFraming::Kind::length && framing.content_coding.empty() && framing.length <= bytes.size())
    VANTREL_FUZZ_CHECK(whole.body == bytes.substr(0, std::min<size_t>(limit, framing.length)));
  return 0;
}
