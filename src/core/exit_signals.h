// SIGTERM and SIGINT as a stop request, for both programs: real handlers
// (not only a blocked mask, since libraries start threads with every signal
// open) that raise one flag and write a byte into a pipe a watcher reads.
#pragma once

#include <atomic>

namespace vantrel {

// Installs the handlers once per process; returns the pipe's read end
// (the same one on every call), or -1 when no pipe could be made.
int install_exit_signal_handlers();

// Set by the handlers.
std::atomic<bool>& exit_signal_seen();

}  // namespace vantrel
