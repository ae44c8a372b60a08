// Undoes the content coding of a request body (gzip, deflate, br) without
// ever producing more than the reader asked for, so a small compressed body
// that expands to gigabytes costs no more than its limit.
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
  // `limit` bytes. False when the input is not valid in this coding.
  virtual bool feed(std::string_view input, std::string& out, size_t limit) = 0;
  // True once the coded stream has reached its end.
  virtual bool finished() const = 0;
};

// The decoder for a content coding ("" or "identity": none, which passes
// bytes through); none for a coding that is not known.
std::unique_ptr<BodyDecoder> make_body_decoder(const std::string& coding);

}  // namespace vantrel
