#include "core/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vantrel {
namespace {

std::atomic<bool> g_seen{false};
std::atomic<int> g_pipe_write{-1};

extern "C" void on_exit_signal(int) {
  const int saved = errno;
  g_seen.store(true);
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::atomic<bool>& exit_signal_seen() { return g_seen; }

int install_exit_signal_handlers() {
  static std::once_flag once;
  static int read_end = -1;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      read_end = fds[0];
      g_pipe_write.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  });
  return read_end;
}

}  // namespace vantrel
