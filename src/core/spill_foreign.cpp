#include "core/spill_foreign.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/agent_log.h"
#include "core/clock.h"
#include "core/file_read.h"
#include "core/spill.h"
#include "core/time_format.h"

namespace vantrel {
namespace {

// The kernel's lists of locks and mounts: far below this on any machine.
constexpr size_t kProcListMaxBytes = size_t{16} << 20;

struct DeviceNumber {
  unsigned int major_no = 0, minor_no = 0;
  bool operator==(const DeviceNumber&) const = default;
};

DeviceNumber device_of(dev_t dev) { return {major(dev), minor(dev)}; }

// The device of the file system holding `folder` as the kernel's lists name
// it (the superblock's), read from the mount table by the mount's id; none
// when that can't be read.
std::optional<DeviceNumber> file_system_device(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto info = read_whole_file("/proc/self/fdinfo/" + std::to_string(fd), kProcListMaxBytes);
  ::close(fd);
  if (!info) return std::nullopt;
  const size_t at = info->find("mnt_id:");
  if (at == std::string::npos) return std::nullopt;
  const std::string mount_id = std::to_string(std::strtoull(info->c_str() + at + 7, nullptr, 10));
  auto mounts = read_whole_file("/proc/self/mountinfo", kProcListMaxBytes);
  if (!mounts) return std::nullopt;
  std::istringstream lines(*mounts);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device) || id != mount_id) continue;
    DeviceNumber out;
    char tail = 0;
    if (std::sscanf(device.c_str(), "%u:%u%c", &out.major_no, &out.minor_no, &tail) != 2) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// "maj:min:inode" of a lock line: hexadecimal device numbers, decimal inode.
// Without the file system's device, the inode alone decides: a lock on
// another file with that number leaves the file in place, which is safe.
bool names_file(const std::string& field, const struct stat& st, const std::optional<DeviceNumber>& file_system) {
  DeviceNumber dev;
  unsigned long long inode = 0;
  char tail = 0;
  if (std::sscanf(field.c_str(), "%x:%x:%llu%c", &dev.major_no, &dev.minor_no, &inode, &tail) != 3) return false;
  if (inode != st.st_ino) return false;
  return !file_system || dev == *file_system || dev == device_of(st.st_dev);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames without replacing anything; where the file system can't say
// (EINVAL), a name that is free now is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Where a file moved aside stands among the others: its stamp, then the
// number after it (1 without one).
struct AsideOrder {
  std::string stamp;
  unsigned long number = 1;
  auto operator<=>(const AsideOrder&) const = default;
};

AsideOrder aside_order(const std::string& name) {
  const std::string prefix = kAsidePrefix;
  AsideOrder out;
  const std::string rest = name.substr(prefix.size());
  const size_t stamp_end = rest.find_first_of("_.");
  out.stamp = rest.substr(0, stamp_end);
  if (stamp_end != std::string::npos && rest[stamp_end] == '_')
    out.number = std::strtoul(rest.c_str() + stamp_end + 1, nullptr, 10);
  return out;
}

// Deletes the oldest files moved aside until fewer than kAsideFilesKept
// remain; gives the number to follow `stamp` with, past every one in use,
// so that a name freed here is never taken again out of order.
unsigned long prune_aside_files(const std::filesystem::path& folder, const std::string& stamp) {
  std::vector<std::pair<AsideOrder, std::filesystem::path>> aside;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.rfind(kAsidePrefix, 0) == 0) aside.emplace_back(aside_order(name), it->path());
    }
  }
  std::sort(aside.begin(), aside.end());
  unsigned long next = 1;
  for (const auto& [order, path] : aside)
    if (order.stamp == stamp) next = std::max(next, order.number + 1);
  for (size_t i = 0; i + kAsideFilesKept <= aside.size(); ++i) ::unlink(aside[i].second.c_str());
  return next;
}

// Says once per file that a held file of another user stays: a late read
// meets it at every cycle for as long as that run lives.
void log_held_once(const std::filesystem::path& path, const struct stat& st) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> said;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!said.insert({st.st_dev, st.st_ino}).second) return;
  }
  agent_log(path.filename().string() + " belongs to user " + std::to_string(st.st_uid) +
            " and is held by a running process — left as it is");
}

}  // namespace

bool file_is_locked(const std::filesystem::path& path, const struct stat& st) {
  // /proc/locks is a file of size 0 that reads like any other.
  auto text = read_whole_file("/proc/locks", kProcListMaxBytes);
  if (!text) return true;
  const std::optional<DeviceNumber> file_system = file_system_device(path.parent_path());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (names_file(field, st, file_system)) return true;
    }
  }
  return false;
}

Result<std::filesystem::path> move_file_aside(const std::filesystem::path& path, const std::string& kind) {
  const std::filesystem::path folder = path.parent_path();
  const std::string stamp = format_utc(system_clock().wall_secs(), "%Y%m%dT%H%M%S");
  const unsigned long first = prune_aside_files(folder, stamp);
  for (unsigned long n = first; n < first + 1000; ++n) {
    const std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
    const std::filesystem::path kept = folder / (kAsidePrefix + stamp + suffix + "." + kind);
    const int error = rename_no_replace(path, kept);
    if (error == 0) return kept;
    if (error != EEXIST) return fail(std::strerror(error));
  }
  return fail(std::strerror(EEXIST));
}

ForeignFile move_foreign_file_aside(const std::filesystem::path& path, const std::string& kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ForeignFile::own : ForeignFile::failed;
  if (st.st_uid == ::geteuid()) return ForeignFile::own;
  if (!S_ISREG(st.st_mode)) return ForeignFile::failed;
  if (file_is_locked(path, st)) {
    log_held_once(path, st);
    return ForeignFile::held;
  }
  run_spill_step_hook(SpillStep::move_aside);
  const std::string owner = std::to_string(st.st_uid);
  auto kept = move_file_aside(path, kind);
  if (!kept) {
    agent_log(path.filename().string() + " can't be opened (owned by user " + owner +
              ") and could not be moved aside (" + kept.error() + ")");
    return ForeignFile::failed;
  }
  // What was moved may be a file that took the name after the check, or the
  // checked one locked in between by a process that opened it before: put
  // back, either is still some process's lock file.
  struct stat moved {};
  const bool checked = ::lstat(kept->c_str(), &moved) == 0 && same_file(moved, st);
  if (!checked || file_is_locked(*kept, st)) {
    (void)rename_no_replace(*kept, path);
    if (checked) log_held_once(path, st);
    return checked ? ForeignFile::held : ForeignFile::own;
  }
  agent_log(path.filename().string() + " can't be opened (owned by user " + owner + ") — moved aside as " +
            kept->string() + ", a new one is made");
  return ForeignFile::moved;
}

}  // namespace vantrel
