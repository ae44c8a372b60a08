#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/agent_log.h"
#include "core/data_dir.h"

namespace vantrel::gtk {
namespace {

constexpr char kHello[] = "vantrel-agent second launch\n";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder exists, is ours, is a real folder and no one else may enter.
Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir " + folder.string()));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error("stat " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(os_error("chmod " + folder.string()));
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return fail("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Tells the running launch; it answers once it has queued the hand-over.
void tell_first_instance(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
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

std::filesystem::path single_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime, ec))
    return std::filesystem::path(runtime) / "vantrel";
  return data_dir();
}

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
  auto addr = socket_address(socket_path);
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
