#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantrel::testing {

StoppedLockHolder::StoppedLockHolder(const std::filesystem::path& lock_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded test.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    ::close(fd);
    ::_exit(0);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid < 0) return;
  pid_ = pid;
  int status = 0;
  const bool stopped = ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  EXPECT_TRUE(stopped) << "the lock holder ended with status " << status;
  if (!stopped) pid_ = -1;
}

StoppedLockHolder::~StoppedLockHolder() { kill(); }

void StoppedLockHolder::resume() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGCONT);
  reap();
}

void StoppedLockHolder::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  reap();
}

void StoppedLockHolder::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace vantrel::testing
