#include "core/encoding/png_data_url.h"

#include "core/encoding/base64.h"

namespace vantrel {

std::optional<std::string> png_data_url(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "\x89PNG") return std::nullopt;
  return std::string(kPngDataUrlPrefix) + encode_base64(bytes);
}

}  // namespace vantrel
