#include "core/spill_foreign.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "core/agent_log.h"
#include "core/clock.h"
#include "core/file_read.h"
#include "core/time_format.h"

namespace vantrel {
namespace {

// The kernel's list of locks: far below this on any machine.
constexpr size_t kLocksMaxBytes = size_t{16} << 20;

// "maj:min:inode" of a lock line: hexadecimal device numbers, decimal inode.
bool names_file(const std::string& field, const struct stat& st) {
  unsigned int major_no = 0, minor_no = 0;
  unsigned long long inode = 0;
  char tail = 0;
  if (std::sscanf(field.c_str(), "%x:%x:%llu%c", &major_no, &minor_no, &inode, &tail) != 3) return false;
  return major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino;
}

}  // namespace

bool file_is_locked(const struct stat& st) {
  // /proc/locks is a file of size 0 that reads like any other.
  auto text = read_whole_file("/proc/locks", kLocksMaxBytes);
  if (!text) return true;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (names_file(field, st)) return true;
    }
  }
  return false;
}

bool move_foreign_file_aside(const std::filesystem::path& path, const std::string& kind, struct stat* moved) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == ::geteuid() || !S_ISREG(st.st_mode)) return false;
  if (file_is_locked(st)) {
    agent_log(path.filename().string() + " belongs to user " + std::to_string(st.st_uid) +
              " and is held by a running process — left as it is");
    return false;
  }
  const std::string stamp = format_utc(system_clock().wall_secs(), "%Y%m%dT%H%M%S");
  const std::filesystem::path kept = path.parent_path() / ("pending-upload.bad-" + stamp + "." + kind);
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    agent_log(path.filename().string() + " can't be opened (owned by user " + std::to_string(st.st_uid) +
              ") and could not be moved aside (" + ec.message() + ")");
    return false;
  }
  agent_log(path.filename().string() + " can't be opened (owned by user " + std::to_string(st.st_uid) +
            ") — moved aside as " + kept.string() + ", a new one is made");
  if (moved != nullptr) *moved = st;
  return true;
}

}  // namespace vantrel
