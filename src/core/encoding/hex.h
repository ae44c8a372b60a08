// Lowercase hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// Two digits per byte.
std::string to_hex(const uint8_t* data, size_t size);

// A number in as few digits as it takes ("0" for zero).
std::string hex_lower(uint64_t value);

}  // namespace vantrel
