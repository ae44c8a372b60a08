#include "core/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/time_format.h"

namespace vantrel {
namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void agent_log(std::string_view message) {
  std::string line = "[agent] ";
  line.append(message);
  line += '\n';
  write_all(STDERR_FILENO, line);

  const auto path = data_file("agent.log");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogCutBytes) ::unlink(path.c_str());
  // The log holds error texts and addresses: private like every other file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string entry = rfc3339_from_ns(system_clock().wall_ns());
  entry += ' ';
  entry.append(message);
  entry += '\n';
  write_all(fd, entry);
  ::close(fd);
}

}  // namespace vantrel
