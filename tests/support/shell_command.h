// A shell command run to its end, for tests that drive outside tools
// (gdbus, gsettings, glib-compile-resources).
#pragma once

#include <string>
#include <utility>

namespace vantrel::testing {

// Whether `command` (run by /bin/sh) succeeded, and what it printed on
// standard output and standard error together.
std::pair<bool, std::string> run_shell(const std::string& command);

}  // namespace vantrel::testing
