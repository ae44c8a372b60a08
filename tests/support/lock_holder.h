// Another process holding an flock on a file: started, it takes the lock
// and stops itself (as a program stopped with Ctrl-Z or in a frozen cgroup
// would), keeping the lock until it is continued or killed.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vantrel::testing {

class StoppedLockHolder {
 public:
  // Returns once the child holds the lock and is stopped; a failure fails
  // the test.
  explicit StoppedLockHolder(const std::filesystem::path& lock_file);
  ~StoppedLockHolder();  // kills it when still there
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  // Continues it: it lets go of the lock and ends.
  void resume();
  // Kills it; its lock goes with it.
  void kill();

 private:
  void reap();
  pid_t pid_ = -1;
};

}  // namespace vantrel::testing
