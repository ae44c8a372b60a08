#include "shell/listener/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace vantrel {
namespace {

class IdentityDecoder : public BodyDecoder {
 public:
  bool feed(std::string_view input, std::string& out, size_t limit) override {
    out.append(input.data(), std::min(input.size(), limit - std::min(limit, out.size())));
    return true;
  }
  bool finished() const override { return false; }  // the framing knows the end
};

class ZlibDecoder : public BodyDecoder {
 public:
  // gzip: a gzip header; deflate: a zlib stream.
  explicit ZlibDecoder(bool gzip) { ok_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK; }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&z_);
  }

  bool feed(std::string_view input, std::string& out, size_t limit) override {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    while (!end_ && out.size() < limit && (z_.avail_in > 0 || pending_output_)) {
      const size_t room = std::min(sizeof buffer, limit - out.size());
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      const size_t produced = room - z_.avail_out;
      out.append(buffer, produced);
      end_ = rc == Z_STREAM_END;
      // A full output buffer may hide more output for the same input.
      pending_output_ = z_.avail_out == 0;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    return true;
  }
  bool finished() const override { return end_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool end_ = false;
  bool pending_output_ = false;
};

class BrotliDecoder : public BodyDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  bool feed(std::string_view input, std::string& out, size_t limit) override {
    if (!state_) return false;
    size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    uint8_t buffer[16384];
    while (!end_ && out.size() < limit) {
      size_t room = std::min(sizeof buffer, limit - out.size());
      const size_t asked = room;
      uint8_t* next_out = buffer;
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &room, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), asked - room);
      if (rc == BROTLI_DECODER_RESULT_ERROR) return false;
      end_ = rc == BROTLI_DECODER_RESULT_SUCCESS;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    return true;
  }
  bool finished() const override { return end_; }

 private:
  BrotliDecoderState* state_;
  bool end_ = false;
};

}  // namespace

std::unique_ptr<BodyDecoder> make_body_decoder(const std::string& coding) {
  if (coding.empty() || coding == "identity") return std::make_unique<IdentityDecoder>();
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibDecoder>(true);
  if (coding == "deflate") return std::make_unique<ZlibDecoder>(false);
  if (coding == "br") return std::make_unique<BrotliDecoder>();
  return nullptr;
}

}  // namespace vantrel
