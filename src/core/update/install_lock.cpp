#include "core/update/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Where `path` stands now, into `st`: false when nothing is there (or it
// can't be looked at).
bool stat_of(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

std::string installation_running_text(const fs::path& target) {
  return "another installation of " + target.string() + " is running";
}

Result<InstallLock> InstallLock::take(const fs::path& target, const fs::path& directory) {
  bool on_file = true;
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    on_file = false;
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return fail("lock " + target.string() + ": " + std::strerror(errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return fail(installation_running_text(target));
    return fail("lock " + target.string() + ": " + std::strerror(error));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("lock " + target.string() + ": " + std::strerror(error));
  }
  InstallLock lock(fd, target, on_file, st.st_dev, st.st_ino);
  // Between the open and the lock another installation may have put its
  // build in place: the lock is then on a file that is no longer the
  // program.
  if (!lock.target_unchanged()) return fail(installation_running_text(target));
  return lock;
}

InstallLock::InstallLock(int fd, fs::path target, bool on_file, dev_t dev, ino_t ino)
    : fd_(fd), target_(std::move(target)), on_file_(on_file), dev_(dev), ino_(ino) {}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(other.fd_), target_(std::move(other.target_)), on_file_(other.on_file_), dev_(other.dev_), ino_(other.ino_) {
  other.fd_ = -1;
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    target_ = std::move(other.target_);
    on_file_ = other.on_file_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.fd_ = -1;
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstallLock::target_unchanged() const {
  struct stat st{};
  const bool exists = stat_of(target_, st);
  if (!on_file_) return !exists;
  return exists && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace vantrel
