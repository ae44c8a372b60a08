#include "coded_bodies.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace vantrel::testing {
namespace {

std::string zlib_compress(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string gzip_body(const std::string& data) { return zlib_compress(data, 16 + MAX_WBITS); }
std::string deflate_body(const std::string& data) { return zlib_compress(data, MAX_WBITS); }

std::string brotli_body(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli");
  out.resize(size);
  return out;
}

std::string stored_deflate_body(const std::string& data, size_t empty_blocks) {
  std::string out = "\x78\x01";
  for (size_t i = 0; i < empty_blocks; ++i) out += std::string("\x00\x00\x00\xff\xff", 5);
  const auto len = static_cast<uint16_t>(data.size());
  out += '\x01';
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xff);
  out += static_cast<char>((~len >> 8) & 0xff);
  out += data;
  const uLong sum = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((sum >> shift) & 0xff);
  return out;
}

std::string brotli_window_bomb() {
  // Window bits 24; a block that is not the last, of 2^24 bytes, stored
  // uncompressed; then the first bytes of it.
  return std::string("\xcf\xff\xff\xff", 4) + std::string(10, '\0');
}

std::string chunked_body(const std::string& data, size_t piece) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < data.size(); i += piece) {
    const std::string part = data.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace vantrel::testing
