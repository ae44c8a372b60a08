#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/unique_fd.h"

namespace vantrel {
namespace {

// pread until `size` bytes or the end of the file.
tl::expected<size_t, int> pread_full(int fd, uint64_t offset, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool offset_fits(uint64_t offset) { return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()); }

}  // namespace

tl::expected<int, int> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting; the type check below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return tl::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(kNotRegularFile);
  }
  return fd;
}

tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path, size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error());
  UniqueFd file{*opened};
  std::string out;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return tl::unexpected(EFBIG);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // The size is only a hint (/proc files report 0, a file may grow while
  // being read): the cap is applied to what is actually read.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return tl::unexpected(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> read_file_part(const std::filesystem::path& path, uint64_t offset, uint64_t max_bytes) {
  if (!offset_fits(offset)) return std::nullopt;
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  UniqueFd file{*opened};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  // Sized for what the file holds now; it may still grow while being read.
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  const uint64_t expected = file_size > offset ? file_size - offset : 0;
  std::string buffer;
  buffer.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, std::max<uint64_t>(expected, 4096))));
  size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() >= max_bytes) break;
      buffer.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, buffer.size() * 2)));
    }
    auto n = pread_full(file.get(), offset + filled, buffer.data() + filled, buffer.size() - filled);
    if (!n) return std::nullopt;
    filled += *n;
    if (filled < buffer.size()) break;  // the end of the file
  }
  buffer.resize(filled);
  return buffer;
}

tl::expected<size_t, int> read_file_into(const std::filesystem::path& path, uint64_t offset, char* buffer,
                                         size_t size) {
  if (!offset_fits(offset)) return tl::unexpected(EINVAL);
  auto opened = open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error());
  UniqueFd file{*opened};
  return pread_full(file.get(), offset, buffer, size);
}

}  // namespace vantrel
