#include "capture/own_windows.h"

#include <errno.h>
#include <unistd.h>

#include "capture/app_context.h"
#include "core/ascii.h"

namespace vantrel {

OwnProcess this_process() { return OwnProcess{static_cast<int>(::getpid()), program_invocation_short_name}; }

bool is_own_window(const platform::FrontWindow& window, const OwnProcess& self) {
  if (window.pid != 0) return window.pid == self.pid;
  return !self.name.empty() && ascii_iequal(normalize_app_name(window.app_name), self.name);
}

}  // namespace vantrel
