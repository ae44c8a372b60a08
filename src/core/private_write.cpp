#include "core/private_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/full_flush.h"

namespace vantrel {
namespace {

tl::unexpected<std::string> os_error(int err) { return fail(std::strerror(err)); }

// Both programs write the same temporary names with nothing else between
// them, so the temporary file is held under an advisory lock from open to
// rename. It is opened without truncation and truncated once the lock is
// held. A writer that waited may then hold the inode another writer has just
// renamed over the target: it checks that its descriptor is still the file at
// the temporary path and opens again when not, so the target itself is never
// written.
Result<int> open_locked_temp(const std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return os_error(err);
      }
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  return os_error(EAGAIN);
}

}  // namespace

Status write_file_privately(const std::filesystem::path& path, std::string_view bytes) {
  const std::string tmp = path.string() + ".tmp";
  auto opened = open_locked_temp(tmp);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  const auto give_up = [&](int err) {
    ::close(fd);  // also releases the lock
    return os_error(err);
  };

  // A temporary file left by an earlier run keeps its old bits through the open.
  while (::fchmod(fd, 0600) != 0)
    if (errno != EINTR) return give_up(errno);
  while (::ftruncate(fd, 0) != 0)
    if (errno != EINTR) return give_up(errno);

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  if (const int err = platform::full_flush(fd); err != 0) return give_up(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(errno);
  ::close(fd);
  return {};
}

}  // namespace vantrel
