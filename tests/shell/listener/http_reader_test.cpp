// The listener's HTTP reader on its own, the same bytes given whole and in
// pieces: heads through the parser, bodies through a real socket that hands
// them over one read at a time (a sequenced-packet pair: each write is one
// read). A limit holds on the line or the body itself, never on how its
// bytes arrived, and a coded body counts only when its stream ends exactly
// where the framing ends.
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "coded_bodies.h"
#include "shell/listener/body_decoder.h"
#include "shell/listener/http_connection.h"
#include "shell/listener/http_request_head.h"

namespace vantrel {
namespace {

using testing::brotli_body;
using testing::brotli_window_bomb;
using testing::chunked_body;
using testing::deflate_body;
using testing::gzip_body;
using testing::stored_deflate_body;

// Parses `bytes` given whole (piece 0) or growing by `piece` bytes a call,
// or split once at `split`.
struct HeadResult {
  RequestHeadParser::State state;
  int status;
  bool operator==(const HeadResult&) const = default;
};
HeadResult parse_head(const std::string& bytes, size_t piece) {
  RequestHeadParser parser;
  RequestHeadParser::State state = RequestHeadParser::State::need_more;
  for (size_t end = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
       state == RequestHeadParser::State::need_more; end = std::min(end + piece, bytes.size())) {
    state = parser.parse(std::string_view(bytes).substr(0, end));
    if (end == bytes.size()) break;
  }
  return {state, parser.error_status()};
}
HeadResult parse_head_split(const std::string& bytes, size_t split) {
  RequestHeadParser parser;
  RequestHeadParser::State state = parser.parse(std::string_view(bytes).substr(0, split));
  if (state == RequestHeadParser::State::need_more) state = parser.parse(bytes);
  return {state, parser.error_status()};
}

struct BodyResult {
  std::string body;
  bool complete;
  bool malformed;
};

// Reads a body framed by `framing` from `bytes`, handed over in reads of
// `piece` bytes (0: one read).
BodyResult read_body(const BodyFraming& framing, const std::string& bytes, size_t piece, size_t limit) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {"socketpair failed", false, false};
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  std::thread writer([&] {
    const size_t step = piece == 0 ? std::max<size_t>(bytes.size(), 1) : piece;
    for (size_t at = 0; at < bytes.size(); at += step)
      if (::send(pair[1], bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL) < 0) break;
    ::shutdown(pair[1], SHUT_WR);
  });
  HttpConnection conn;
  conn.fd = pair[0];
  RequestBody body(conn, framing, std::chrono::seconds(5));
  BodyResult out{body.read(limit), body.complete(), body.malformed()};
  ::close(pair[0]);
  writer.join();
  ::close(pair[1]);
  return out;
}

BodyFraming length_framing(size_t length, std::string coding = "") {
  BodyFraming f;
  f.kind = BodyFraming::Kind::length;
  f.length = length;
  f.content_coding = std::move(coding);
  return f;
}
BodyFraming chunked_framing(std::string coding = "") {
  BodyFraming f;
  f.kind = BodyFraming::Kind::chunked;
  f.content_coding = std::move(coding);
  return f;
}

TEST(HttpReader, EachHeadLineLimitIsOnTheLineWhateverTheReads) {
  const auto request_line = [](size_t bytes) {
    const std::string fixed = "GET / HTTP/1.1";
    return "GET /" + std::string(bytes - fixed.size(), 'a') + " HTTP/1.1\r\n";
  };
  const auto header_line = [](size_t bytes) { return "X-A: " + std::string(bytes - 5, 'a') + "\r\n"; };
  struct Case {
    std::string name;
    std::string head;
    HeadResult expected;
  };
  const HeadResult done{RequestHeadParser::State::done, 0};
  for (const Case& c : std::vector<Case>{
           {"request line of 8192 bytes", request_line(8192) + "Host: h\r\n\r\n", done},
           {"request line of 8193 bytes", request_line(8193) + "Host: h\r\n\r\n", {RequestHeadParser::State::failed, 400}},
           {"header line of 8192 bytes", "GET / HTTP/1.1\r\n" + header_line(8192) + "Host: h\r\n\r\n", done},
           {"header line of 8193 bytes", "GET / HTTP/1.1\r\n" + header_line(8193) + "Host: h\r\n\r\n",
            {RequestHeadParser::State::failed, 431}},
       }) {
    EXPECT_EQ(parse_head(c.head, 0), c.expected) << c.name << ", whole";
    EXPECT_EQ(parse_head(c.head, 1), c.expected) << c.name << ", a byte a read";
    // The read ends between the long line's CR and its LF.
    const size_t cr = c.head.find("a\r\n") + 2;
    EXPECT_EQ(parse_head_split(c.head, cr), c.expected) << c.name << ", split between CR and LF";
  }
}

TEST(HttpReader, TheChunkLineLimitIsOnTheLineWhateverTheReads) {
  const auto chunk_with_line = [](size_t line_bytes) {
    // One byte of data behind a chunk line of `line_bytes` bytes (an extension pads it).
    const std::string start = "1;a=";
    return start + std::string(line_bytes - start.size(), 'b') + "\r\nx\r\n0\r\n\r\n";
  };
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{1000}}) {
    const BodyResult ok = read_body(chunked_framing(), chunk_with_line(4096), piece, 4096);
    EXPECT_EQ(ok.body, "x") << "a line of 4096 bytes, reads of " << piece;
    EXPECT_TRUE(ok.complete) << piece;
    const BodyResult long_line = read_body(chunked_framing(), chunk_with_line(5000), piece, 4096);
    EXPECT_EQ(long_line.body, "") << "a line of 5000 bytes, reads of " << piece;
    EXPECT_FALSE(long_line.complete) << piece;
    EXPECT_TRUE(long_line.malformed) << piece;
  }
}

TEST(HttpReader, ACodedBodyCountsOnlyWhenItsStreamEndsWhereTheFramingEnds) {
  const std::string json = R"({"minutes":5})";
  const std::string gz = gzip_body(json);
  const std::string zl = deflate_body(json);
  const std::string br = brotli_body(json);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  struct Case {
    std::string name;
    std::string coding;
    std::string raw;
    std::string body;  // "" when nothing of it may be used
  };
  for (const Case& c : std::vector<Case>{
           {"gzip", "gzip", gz, json},
           {"gzip without its trailer", "gzip", gz.substr(0, gz.size() - 8), ""},
           {"gzip with half its trailer", "gzip", gz.substr(0, gz.size() - 4), ""},
           {"gzip with a wrong CRC-32", "gzip", bad_crc, ""},
           {"gzip and a byte after its end", "gzip", gz + "x", ""},
           {"gzip and a second member", "gzip", gz + gz, ""},
           {"deflate", "deflate", zl, json},
           {"deflate without its checksum", "deflate", zl.substr(0, zl.size() - 4), ""},
           {"deflate and a byte after its end", "deflate", zl + "x", ""},
           {"br", "br", br, json},
           {"br cut short", "br", br.substr(0, br.size() - 1), ""},
           {"br and a byte after its end", "br", br + "x", ""},
           {"not coded at all", "gzip", json, ""},
       }) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      const BodyResult by_length = read_body(length_framing(c.raw.size(), c.coding), c.raw, piece, 4096);
      EXPECT_EQ(by_length.body, c.body) << c.name << ", Content-Length, reads of " << piece;
      EXPECT_EQ(by_length.complete, !c.body.empty()) << c.name << ", reads of " << piece;
      const BodyResult by_chunks = read_body(chunked_framing(c.coding), chunked_body(c.raw, 5), piece, 4096);
      EXPECT_EQ(by_chunks.body, c.body) << c.name << ", chunked, reads of " << piece;
      EXPECT_EQ(by_chunks.complete, !c.body.empty()) << c.name << ", reads of " << piece;
    }
  }
}

TEST(HttpReader, ACodedBodyEndingAtTheLimitIsWholeAndOneGoingOnIsNotUsed) {
  const std::string exact(4096, 'a');
  const std::string longer(5000, 'a');
  for (const size_t piece : {size_t{0}, size_t{1}}) {
    const std::string raw = gzip_body(exact);
    BodyResult r = read_body(length_framing(raw.size(), "gzip"), raw, piece, 4096);
    EXPECT_EQ(r.body, exact) << piece;
    EXPECT_TRUE(r.complete) << piece;
    const std::string raw_longer = gzip_body(longer);
    r = read_body(length_framing(raw_longer.size(), "gzip"), raw_longer, piece, 4096);
    EXPECT_EQ(r.body, "") << "its stream's end lies past the limit, reads of " << piece;
    EXPECT_FALSE(r.complete) << piece;
  }
}

TEST(HttpReader, ACodedBodysRawBytesAreBoundedWhateverItDecodesTo) {
  // 100 000 bytes of empty stored blocks and then a valid pause body: a
  // stream that is valid, decodes to 13 bytes and costs its reader every
  // raw byte; refused once past a small multiple of the limit.
  const std::string json = R"({"minutes":5})";
  const std::string raw = stored_deflate_body(json, 20'000);
  ASSERT_GT(raw.size(), 4 * size_t{4096});
  for (const size_t piece : {size_t{0}, size_t{1}}) {
    const BodyResult r = read_body(length_framing(raw.size(), "deflate"), raw, piece, 4096);
    EXPECT_EQ(r.body, "") << piece;
    EXPECT_FALSE(r.complete) << piece;
    const BodyResult chunked = read_body(chunked_framing("deflate"), chunked_body(raw, 1000), piece, 4096);
    EXPECT_EQ(chunked.body, "") << piece;
  }
  // The same stream with few empty blocks is read.
  const std::string small = stored_deflate_body(json, 10);
  EXPECT_EQ(read_body(length_framing(small.size(), "deflate"), small, 0, 4096).body, json);
}

TEST(HttpReader, ABrotliStreamAskingForABigWindowIsRefusedNotAllocated) {
  const std::string bomb = brotli_window_bomb();
  ASSERT_EQ(bomb.size(), 14u);
  // The memory held while the body is read: measured with the decoder
  // still alive (it lives as long as the request's body).
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(::send(pair[1], bomb.data(), bomb.size(), 0), static_cast<ssize_t>(bomb.size()));
  ::shutdown(pair[1], SHUT_WR);
  HttpConnection conn;
  conn.fd = pair[0];
  const auto held = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = held();
  {
    RequestBody body(conn, length_framing(bomb.size(), "br"), std::chrono::seconds(5));
    EXPECT_EQ(body.read(4096), "");
    EXPECT_LT(held() - std::min(held(), before), size_t{1} << 20) << "the decoder took its 16 MiB window";
  }
  ::close(pair[0]);
  ::close(pair[1]);
  // A real brotli body of the same route is read.
  const std::string json = R"({"minutes":5})";
  const std::string br = brotli_body(json);
  EXPECT_EQ(read_body(length_framing(br.size(), "br"), br, 1, 4096).body, json);
}

TEST(HttpReader, ACodedChunkDecodingPastTheLimitGetsOneAnswerHoweverItsBytesArrive) {
  // One chunk whose gzip data decodes past the limit, followed by a broken
  // CR LF: whether the chunk's bytes come in one read (the decoder stops at
  // the limit having taken the whole chunk) or in many (it stops halfway),
  // the body is too large, and the framing after it is never judged.
  const std::string raw = gzip_body(std::string(8000, 'a'));
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", raw.size());
  const std::string chunked = size_line + raw + "XY0\r\n\r\n";
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, raw.size() + 3}) {
    const BodyResult r = read_body(chunked_framing("gzip"), chunked, piece, 4096);
    EXPECT_EQ(r.body, "") << "reads of " << piece;
    EXPECT_FALSE(r.complete) << "reads of " << piece;
    EXPECT_FALSE(r.malformed) << "reads of " << piece;
  }
}

TEST(HttpReader, ATruncatedBrotliBodyGivesOutWhatItDecodedWhateverTheReads) {
  // Text that brotli keeps in its window: a stream cut short, fed whole or
  // in pieces, gives the same decoded bytes up to the cut, none held back.
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i * 7919 % 100'003) + " of the log\n";
  const std::string br = brotli_body(text);
  for (const size_t cut : {br.size() / 3, br.size() / 2, br.size() - 1}) {
    const std::string truncated = br.substr(0, cut);
    std::string whole;
    auto one = make_body_decoder("br", body_decoder_budget(1 << 20));
    ASSERT_TRUE(one->feed(truncated, whole, 1 << 20));
    for (const size_t piece : {size_t{1}, size_t{13}, size_t{4096}}) {
      std::string pieces;
      auto many = make_body_decoder("br", body_decoder_budget(1 << 20));
      for (size_t at = 0; at < truncated.size(); at += piece)
        ASSERT_TRUE(many->feed(std::string_view(truncated).substr(at, piece), pieces, 1 << 20));
      EXPECT_EQ(pieces.size(), whole.size()) << "cut at " << cut << ", pieces of " << piece;
      EXPECT_TRUE(pieces == whole) << "cut at " << cut << ", pieces of " << piece;
    }
    EXPECT_EQ(whole, text.substr(0, whole.size()));
  }
}

}  // namespace
}  // namespace vantrel
