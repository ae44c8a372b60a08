#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/agent_log.h"
#include "core/data_dir.h"

namespace vantrel::gtk {
namespace {

constexpr char kHello[] = "vantrel-agent second launch\n";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder exists, is ours and no one else may enter. (A data directory
// the user linked elsewhere is followed: the guard goes with the data.)
Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir " + folder.string()));
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(os_error("stat " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(os_error("chmod " + folder.string()));
  return {};
}

// The socket's address. A data directory deep enough to pass the address's
// 107 bytes is reached through a descriptor of its folder instead, which
// `folder_fd` then holds open (the caller closes it).
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int& folder_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.size() >= sizeof addr.sun_path) {
    folder_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return fail(os_error("open " + path.parent_path().string()));
    name = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + path.filename().string();
    if (name.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path.string());
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

struct FdCloser {
  int& fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Tells the running launch; it answers once it has queued the hand-over.
void tell_first_instance(const std::filesystem::path& socket_path) {
  int folder_fd = -1;
  FdCloser close_folder{folder_fd};
  auto addr = socket_address(socket_path, folder_fd);
  if (!addr) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && peer_is_this_user(fd)) {
    (void)!::write(fd, kHello, sizeof kHello - 1);
    pollfd p{fd, POLLIN, 0};
    char ack = 0;
    if (::poll(&p, 1, 5000) > 0) (void)!::read(fd, &ack, 1);
  }
  ::close(fd);
}

}  // namespace

std::filesystem::path single_instance_folder() { return data_dir(); }

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const std::filesystem::path& folder) {
  if (Status ok = make_private_folder(folder); !ok) return fail(ok.error());
  const std::filesystem::path lock_path = folder / "vantrel-agent.lock";
  const std::filesystem::path socket_path = folder / "vantrel-agent.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(os_error("open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return fail("lock " + lock_path.string() + ": " + std::strerror(error));
    tell_first_instance(socket_path);
    return std::unique_ptr<SingleInstanceGuard>();
  }
  // We hold the lock: a socket left by a launch that died is stale.
  ::unlink(socket_path.c_str());
  int folder_fd = -1;
  FdCloser close_folder{folder_fd};
  auto addr = socket_address(socket_path, folder_fd);
  if (!addr) {
    ::close(lock_fd);
    return fail(addr.error());
  }
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 4) != 0) {
    const std::string error = os_error("listen on " + socket_path.string());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return fail(error);
  }
  return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(lock_fd, listen_fd, socket_path));
}

SingleInstanceGuard::SingleInstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  if (auto thread = spawn_thread("second-launch", kStack2MiB, false, [this] { listen_loop(); }))
    listener_ = std::move(*thread);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(lock_fd_);
}

void SingleInstanceGuard::on_second_launch(std::function<void()> handler) {
  int pending = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
    pending = pending_;
    pending_ = 0;
  }
  for (int i = 0; i < pending; ++i) handler_();
}

void SingleInstanceGuard::notify() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) {
      ++pending_;
      return;
    }
    handler = handler_;
  }
  handler();
}

void SingleInstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only a launch by this same user may surface the program.
    if (!peer_is_this_user(fd)) {
      agent_log("second launch: refused a connection from another user");
      ::close(fd);
      continue;
    }
    char buffer[sizeof kHello] = {};
    pollfd p{fd, POLLIN, 0};
    const bool hello = ::poll(&p, 1, 2000) > 0 && ::read(fd, buffer, sizeof kHello - 1) == sizeof kHello - 1 &&
                       std::memcmp(buffer, kHello, sizeof kHello - 1) == 0;
    if (hello) {
      notify();
      (void)!::write(fd, "k", 1);
    }
    ::close(fd);
  }
}

}  // namespace vantrel::gtk
