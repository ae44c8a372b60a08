// A process's working folder from /proc/<pid>/cwd.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "core/utf8.h"
#include "platform/platform.h"

namespace vantrel::platform {
namespace {

class ProcCwd final : public ProcessFolders {
 public:
  std::optional<std::string> working_folder(int pid) override {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    // A path that fills the buffer may have been cut: take none rather than a
    // wrong folder.
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return make_valid_utf8(std::string_view(buf, static_cast<size_t>(n)));
  }
};

}  // namespace

std::unique_ptr<ProcessFolders> make_system_process_folders() { return std::make_unique<ProcCwd>(); }

}  // namespace vantrel::platform
