// The program's own windows (the widget, the main window) are never the
// application the user works in: the sampler looks through them.
#pragma once

#include <string>

#include "platform/platform.h"

namespace vantrel {

// What tells this program's windows from others': its process id, and for
// window sources that give no process, the name its windows carry (the
// executable's name, as GTK gives it as the class and the Wayland app id).
struct OwnProcess {
  int pid = 0;
  std::string name;
};

OwnProcess this_process();

// Whether `window` is one of the program's own.
bool is_own_window(const platform::FrontWindow& window, const OwnProcess& self);

}  // namespace vantrel
