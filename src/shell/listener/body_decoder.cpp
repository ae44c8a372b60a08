#include "shell/listener/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace vantrel {
namespace {

constexpr size_t kDecoderTableBytes = 64 * 1024;

// An allocator that refuses what would take its user past the budget. Each
// block carries its size in front of it, aligned for any type.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t budget) : left_(budget) {}

  void* allocate(size_t bytes) {
    if (bytes > left_) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    left_ -= bytes;
    return block + kHeader;
  }
  void release(void* address) {
    if (!address) return;
    auto* block = static_cast<unsigned char*>(address) - kHeader;
    size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    left_ += bytes;
    std::free(block);
  }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  size_t left_;
};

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
  ZlibDecoder(bool gzip, size_t budget) : budget_(budget) {
    z_.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
      if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
      return static_cast<MemoryBudget*>(opaque)->allocate(size_t{items} * size);
    };
    z_.zfree = [](voidpf opaque, voidpf address) { static_cast<MemoryBudget*>(opaque)->release(address); };
    z_.opaque = &budget_;
    initialised_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
    ok_ = initialised_;
  }
  ~ZlibDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }

  bool feed(std::string_view input, std::string& out, size_t limit) override {
    if (!ok_) return false;
    if (end_) return ok_ = input.empty();  // nothing may follow the stream's end
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    while (!end_ && out.size() < limit && (z_.avail_in > 0 || pending_output_)) {
      const size_t room = std::min(sizeof buffer, limit - out.size());
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // What came before an error is kept, as the reader's limit may lie
      // before the error (the brotli decoder works the same way).
      const size_t produced = room - z_.avail_out;
      out.append(buffer, produced);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return ok_ = false;
      end_ = rc == Z_STREAM_END;
      // A full output buffer may hide more output for the same input.
      pending_output_ = z_.avail_out == 0;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    if (end_ && z_.avail_in > 0) return ok_ = false;
    return true;
  }
  bool finished() const override { return ok_ && end_; }

 private:
  MemoryBudget budget_;
  z_stream z_{};
  bool initialised_ = false;
  bool ok_ = false;  // no error so far
  bool end_ = false;
  bool pending_output_ = false;
};

class BrotliDecoder : public BodyDecoder {
 public:
  explicit BrotliDecoder(size_t budget)
      : budget_(budget),
        state_(BrotliDecoderCreateInstance(
            [](void* opaque, size_t size) { return static_cast<MemoryBudget*>(opaque)->allocate(size); },
            [](void* opaque, void* address) { static_cast<MemoryBudget*>(opaque)->release(address); }, &budget_)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  bool feed(std::string_view input, std::string& out, size_t limit) override {
    if (!state_ || failed_) return false;
    if (end_) return !(failed_ = !input.empty());
    size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    uint8_t buffer[16384];
    while (!end_ && out.size() < limit) {
      size_t room = std::min(sizeof buffer, limit - out.size());
      const size_t asked = room;
      uint8_t* next_out = buffer;
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &room, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), asked - room);
      if (rc == BROTLI_DECODER_RESULT_ERROR) return !(failed_ = true);
      end_ = rc == BROTLI_DECODER_RESULT_SUCCESS;
      // Asking for more input with a full buffer, brotli may still hold
      // decoded bytes that did not fit: they are given out now, not at some
      // later feed that depends on how the input was cut.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && (room == asked || !BrotliDecoderHasMoreOutput(state_)))
        break;
    }
    if (end_ && avail_in > 0) return !(failed_ = true);
    return true;
  }
  bool finished() const override { return !failed_ && end_; }

 private:
  MemoryBudget budget_;
  BrotliDecoderState* state_;
  bool end_ = false;
  bool failed_ = false;
};

}  // namespace

size_t body_decoder_budget(size_t limit) { return kDecoderTableBytes + 2 * std::bit_ceil(std::max<size_t>(limit, 1)); }

std::unique_ptr<BodyDecoder> make_body_decoder(const std::string& coding, size_t memory_budget) {
  if (coding.empty() || coding == "identity") return std::make_unique<IdentityDecoder>();
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibDecoder>(true, memory_budget);
  if (coding == "deflate") return std::make_unique<ZlibDecoder>(false, memory_budget);
  if (coding == "br") return std::make_unique<BrotliDecoder>(memory_budget);
  return nullptr;
}

}  // namespace vantrel
