// This machine's host name, the name other machines and X clients know it by.
#pragma once

#include <optional>
#include <string>

namespace vantrel::platform {

// gethostname's answer; none when the system can't tell.
std::optional<std::string> host_name();

}  // namespace vantrel::platform
