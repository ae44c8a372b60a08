// One installation at a time per executable. An installation holds an
// exclusive lock on the file it replaces (on its folder while no file is
// there yet) from before the download until the new build is in place; a
// second installation, in this process or another, finds it taken and says
// so at once instead of writing beside the first. The lock is on the file
// itself, so nothing is left beside the program, and a launch of an older
// build that doesn't lock meets the inode check before the rename instead.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vantrel {

// "another installation of {target} is running"
std::string installation_running_text(const std::filesystem::path& target);

class InstallLock {
 public:
  // Takes the lock for `target` in `directory` without waiting.
  static Result<InstallLock> take(const std::filesystem::path& target, const std::filesystem::path& directory);

  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  // Whether `target` still is the file the lock was taken on (no file, when
  // it was taken on the folder).
  bool target_unchanged() const;

 private:
  InstallLock(int fd, std::filesystem::path target, bool on_file, dev_t dev, ino_t ino);
  int fd_ = -1;
  std::filesystem::path target_;
  bool on_file_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace vantrel
