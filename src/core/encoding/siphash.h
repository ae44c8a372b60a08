// SipHash, the keyed hash behind stable screen-session ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel {

// SipHash with `c` compression and `d` finalisation rounds.
uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d);

}  // namespace vantrel
