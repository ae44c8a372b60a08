// The system's secure random source (getentropy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantrel {

Result<std::vector<uint8_t>> secure_random_bytes(size_t count);

// `count` random bytes as 2 × count lowercase hexadecimal digits.
Result<std::string> secure_random_hex(size_t count);

}  // namespace vantrel
