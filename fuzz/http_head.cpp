// The listener's head parser: the same bytes give the same head or the same
// refusal whether they come whole or in pieces; a head it takes has token
// names, values without controls or the spaces around them, and a framing
// that is never both a length and chunked.
#include <algorithm>

#include "check.h"
#include "shell/listener/http_request_head.h"
#include "shell/listener/http_syntax.h"

namespace {

using vantrel::RequestHeadParser;

struct Parsed {
  RequestHeadParser::State state;
  int status = 0;
  size_t head_bytes = 0;
  vantrel::HttpRequestHead head;
};

Parsed parse(std::string_view bytes, size_t piece) {
  RequestHeadParser parser;
  RequestHeadParser::State state = RequestHeadParser::State::need_more;
  size_t end = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
  for (;;) {
    state = parser.parse(bytes.substr(0, end));
    if (state != RequestHeadParser::State::need_more || end == bytes.size()) break;
    end = std::min(end + piece, bytes.size());
  }
  Parsed out{state, parser.error_status(), parser.head_bytes(), {}};
  if (state == RequestHeadParser::State::done) out.head = parser.head();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  if (size < 1) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  const Parsed whole = parse(bytes, 0);
  const Parsed pieces = parse(bytes, piece);
  VANTREL_FUZZ_CHECK(whole.state == pieces.state);
  if (whole.state == RequestHeadParser::State::failed) {
    VANTREL_FUZZ_CHECK(whole.status == pieces.status);
    VANTREL_FUZZ_CHECK(whole.status == 400 || whole.status == 431);
  }
  if (whole.state != RequestHeadParser::State::done) return 0;
  VANTREL_FUZZ_CHECK(whole.head_bytes == pieces.head_bytes && whole.head_bytes <= kMaxRequestHeadBytes);
  VANTREL_FUZZ_CHECK(whole.head.method == pieces.head.method && whole.head.target == pieces.head.target);
  VANTREL_FUZZ_CHECK(whole.head.minor_version == pieces.head.minor_version);
  VANTREL_FUZZ_CHECK(whole.head.headers == pieces.head.headers);
  VANTREL_FUZZ_CHECK(is_http_token(whole.head.method));
  VANTREL_FUZZ_CHECK(whole.head.headers.size() <= kMaxHeaderLines);
  for (const auto& [name, value] : whole.head.headers) {
    VANTREL_FUZZ_CHECK(is_http_token(name));
    VANTREL_FUZZ_CHECK(trim_http_ows(value) == value);
    for (char c : value) VANTREL_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  }
  int status = 0;
  const BodyFraming framing = body_framing(whole.head, status);
  if (status != 0) {
    VANTREL_FUZZ_CHECK(status == 400);
    return 0;
  }
  if (framing.kind == BodyFraming::Kind::chunked) {
    VANTREL_FUZZ_CHECK(whole.head.minor_version == 1);
    for (const auto& [name, value] : whole.head.headers) VANTREL_FUZZ_CHECK(!header_name_is(name, "Content-Length"));
  }
  if (whole.head.minor_version == 0) VANTREL_FUZZ_CHECK(framing.close && !framing.expects_continue);
  return 0;
}
