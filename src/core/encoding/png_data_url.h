// PNG images as data URLs, the form the status surfaces show icons in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// "data:image/png;base64,..." of a PNG file; none for anything else.
std::optional<std::string> png_data_url(std::string_view bytes);

}  // namespace vantrel
