// Flushes a file in full to stable storage. On macOS this is
// fcntl(F_FULLFSYNC); on Linux fsync gives the same guarantee.
#pragma once

namespace vantrel::platform {

// 0 on success, else the errno of the failure. Interrupted calls are repeated.
int full_flush(int fd);

}  // namespace vantrel::platform
