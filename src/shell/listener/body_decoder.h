// Undoes the content coding of a request body (gzip, deflate, br) without
// ever producing more than the reader asked for, so a small compressed body
// that expands to gigabytes costs no more than its limit, and within a
// memory budget of its own, so a stream that asks for a large window (a
// brotli ring buffer of 16 MiB for a body of a few bytes) is refused instead
// of allocated.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // Appends the decoded form of `input` to `out`, stopping once `out` holds
  // `limit` bytes. False when the input is not valid in this coding, when
  // bytes follow the end of the coded stream, or when decoding it needs more
  // memory than the budget.
  virtual bool feed(std::string_view input, std::string& out, size_t limit) = 0;
  // True once the coded stream has reached its end (its checksum, if it has
  // one, verified).
  virtual bool finished() const = 0;
};

// The memory a decoder may hold for a body read up to `limit` bytes: room
// for its tables and twice the window such a body needs.
size_t body_decoder_budget(size_t limit);

// The decoder for a content coding ("" or "identity": none, which passes
// bytes through); none for a coding that is not known. Its allocations stay
// within `memory_budget` bytes.
std::unique_ptr<BodyDecoder> make_body_decoder(const std::string& coding, size_t memory_budget);

}  // namespace vantrel
