#include "platform/linux/host_name.h"

#include <limits.h>
#include <unistd.h>

namespace vantrel::platform {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace vantrel::platform
