#include "platform/linux/full_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::platform {

int full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    const int rc = fcntl(fd, F_FULLFSYNC);
#else
    const int rc = fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace vantrel::platform
