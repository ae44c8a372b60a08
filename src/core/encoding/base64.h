// Standard-alphabet base64 with "=" padding (libsodium's).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vantrel {

std::string encode_base64(std::string_view bytes);

// Nothing else allowed in between; the error describes where the text stops
// being base64.
Result<std::string> decode_base64(std::string_view text);

}  // namespace vantrel
