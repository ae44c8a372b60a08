// The running processes, read from /proc.
//
// /proc/<pid>/comm holds at most 15 bytes, which cuts names such as
// "copilot-language-server". A name of exactly that length may have been
// cut, so the longer name is then taken from argv[0] or the executable,
// whichever continues the cut name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "platform/platform.h"

namespace vantrel::platform {
namespace {

constexpr size_t kCommLimit = 15;

// The start of a small /proc file (one read: enough for a name or argv[0]);
// empty on failure.
std::string read_small(int dir_fd, const char* name, size_t max) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(max, '\0');
  ssize_t n;
  do {
    n = read(fd, out.data(), max);
  } while (n < 0 && errno == EINTR);
  close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string_view basename_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool continues(std::string_view longer, std::string_view cut) {
  return longer.size() > cut.size() && longer.substr(0, cut.size()) == cut;
}

std::string process_name(int proc_fd, const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/comm", pid);
  std::string comm = read_small(proc_fd, path, 64);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.size() == kCommLimit) {
    std::snprintf(path, sizeof path, "%s/cmdline", pid);
    std::string cmdline = read_small(proc_fd, path, 4096);
    std::string_view argv0(cmdline.data(), strnlen(cmdline.data(), cmdline.size()));
    std::string_view from_argv = basename_of(argv0);
    if (continues(from_argv, comm)) return std::string(from_argv);

    char target[4096];
    std::snprintf(path, sizeof path, "%s/exe", pid);
    ssize_t n = readlinkat(proc_fd, path, target, sizeof target);
    if (n > 0) {
      std::string_view exe = basename_of(std::string_view(target, static_cast<size_t>(n)));
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted)
        exe.remove_suffix(kDeleted.size());
      if (continues(exe, comm)) return std::string(exe);
    }
  }
  return comm;
}

class ProcList final : public ProcessList {
 public:
  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    DIR* dir = fdopendir(proc_fd);
    if (dir == nullptr) {
      close(proc_fd);
      return out;
    }
    while (dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      int pid = 0;
      bool numeric = true;
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || pid > 100'000'000) {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (!numeric) continue;
      std::string process = process_name(proc_fd, name);
      if (process.empty()) continue;  // gone meanwhile
      out.push_back(ProcessInfo{pid, make_valid_utf8(process)});
    }
    closedir(dir);
    return out;
  }
};

}  // namespace

std::unique_ptr<ProcessList> make_system_process_list() { return std::make_unique<ProcList>(); }

}  // namespace vantrel::platform
