#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/unique_fd.h"

namespace vantrel::gtk {
namespace {

constexpr char kHello[] = "vantrel-agent second launch\n";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder exists and is this user's (a data directory the user linked
// elsewhere is followed: the guard goes with the data). It is made private
// where its file system keeps modes; the sockets check their peer anyway.
Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir " + folder.string()));
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(os_error("stat " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 0077) != 0) (void)::chmod(folder.c_str(), 0700);
  return {};
}

// An address and its length: the abstract name has no terminating NUL.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "\0vantrel-agent/{device}/{inode}" of the data directory: every path to
// it meets one name, whatever its file system.
Address abstract_address(const struct stat& folder) {
  Address out;
  out.addr.sun_family = AF_UNIX;
  const std::string name = "vantrel-agent/" + std::to_string(static_cast<unsigned long long>(folder.st_dev)) + "/" +
                           std::to_string(static_cast<unsigned long long>(folder.st_ino));
  std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// The socket file's address. A data directory deep enough to pass the
// address's 107 bytes is reached through a descriptor of its folder
// instead, which `folder_fd` then holds open.
Result<Address> path_address(const std::filesystem::path& path, UniqueFd& folder_fd) {
  Address out;
  out.addr.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.size() >= sizeof out.addr.sun_path) {
    folder_fd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) return fail(os_error("open " + path.parent_path().string()));
    name = "/proc/self/fd/" + std::to_string(folder_fd.get()) + "/" + path.filename().string();
    if (name.size() >= sizeof out.addr.sun_path) return fail("socket path too long: " + path.string());
  }
  std::memcpy(out.addr.sun_path, name.c_str(), name.size() + 1);
  out.len = sizeof out.addr;
  return out;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

using Clock = std::chrono::steady_clock;

constexpr char kNoAnswer[] = "the running program didn't answer";

// How long a launch waits for the running one, connecting and answering
// together: a program that doesn't answer in that time (stopped, hung, or
// not ours at all) has not been told.
constexpr std::chrono::milliseconds kTellWait{5000};

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// The peer has closed its end: nothing but the end of the stream follows.
bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP)) return true;
  char next = 0;
  return ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One attempt at a connection to the running launch's socket, made without
// blocking: a listener that never accepts (stopped, or a stranger holding
// the name) has a queue that fills, and a blocking connect would wait on it
// for good. No socket there or none listening (a launch between its bind
// and its listen, or one that is ending and has closed it) and a full queue
// are worth another attempt; anything else is not.
struct Attempt {
  enum Outcome { connected, again, failed } outcome = failed;
  int fd = -1;
  std::string error;
};

Attempt connect_once(const Address& address, const std::string& what, Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {Attempt::failed, -1, os_error("socket")};
  int rc;
  while ((rc = ::connect(fd.get(), address.get(), address.len)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return {Attempt::connected, fd.release(), {}};
  if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, millis_left(deadline)) <= 0) return {Attempt::failed, -1, kNoAnswer};
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return {Attempt::failed, -1, os_error("connect to " + what)};
    if (error == 0) return {Attempt::connected, fd.release(), {}};
    errno = error;
  }
  if (errno == EAGAIN) return {Attempt::again, -1, kNoAnswer};
  if (errno == ECONNREFUSED || errno == ENOENT) return {Attempt::again, -1, os_error("connect to " + what)};
  return {Attempt::failed, -1, os_error("connect to " + what)};
}

void pause_before_trying_again(Clock::time_point deadline) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, millis_left(deadline))));
}

// Tells the running launch over an open connection; it answers once it has
// queued the hand-over. None on success, else why not.
std::optional<std::string> say_hello(int fd, Clock::time_point deadline) {
  if (!peer_is_this_user(fd)) return std::string("the guard is held by another user's program");
  if (::send(fd, kHello, sizeof kHello - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kHello - 1))
    return os_error("write");
  pollfd p{fd, POLLIN, 0};
  char ack = 0;
  if (::poll(&p, 1, millis_left(deadline)) <= 0 || ::read(fd, &ack, 1) != 1) return std::string(kNoAnswer);
  return std::nullopt;
}

// The abstract name bound and listened on, or none: with `in_use` set when
// another socket holds the name, else with `error`.
int listen_on_abstract(const Address& name, bool& in_use, std::string& error) {
  in_use = false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = os_error("socket");
    return -1;
  }
  if (::bind(fd.get(), name.get(), name.len) != 0) {
    if (errno == EADDRINUSE)
      in_use = true;
    else
      error = os_error("bind the abstract socket");
    return -1;
  }
  if (::listen(fd.get(), 4) != 0) {
    error = os_error("listen on the abstract socket");
    return -1;
  }
  return fd.release();
}

// The lock file, where the file system has locks: its descriptor, or none
// with `busy` set when another launch holds it, or an error.
Result<int> take_lock(const std::filesystem::path& lock_path, bool& busy) {
  busy = false;
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(os_error("open " + lock_path.string()));
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      busy = true;
      return -1;
    }
    return fail(os_error("lock " + lock_path.string()));
  }
  return fd.release();
}

}  // namespace

std::filesystem::path single_instance_folder() { return data_dir(); }

Result<GuardOutcome> SingleInstanceGuard::acquire(const std::filesystem::path& folder) {
  if (Status ok = make_private_folder(folder); !ok) return fail(ok.error());
  struct stat folder_st{};
  if (::stat(folder.c_str(), &folder_st) != 0) return fail(os_error("stat " + folder.string()));
  const std::filesystem::path lock_path = folder / "vantrel-agent.lock";
  const std::filesystem::path socket_path = folder / "vantrel-agent.sock";

  // One wait for the whole hand-over, whichever ways it takes: a running
  // program that hasn't answered by then has not been told. A holder of the
  // abstract name that never answers leaves part of it to the socket file.
  const auto deadline = Clock::now() + kTellWait;
  const auto abstract_deadline = deadline - kTellWait * 2 / 5;

  // 1. The abstract socket: binding it is the test, and the first launch's
  //    listening socket at once. A name held by another user's program, or
  //    by one that doesn't answer (stopped, or a stranger that never
  //    accepts), proves nothing about ours: the lock decides then. A name
  //    let go meanwhile (its program is ending) is bound again.
  std::string abstract_error;
  UniqueFd abstract;
  const Address abstract_name = abstract_address(folder_st);
  for (;;) {
    bool in_use = false;
    abstract.reset(listen_on_abstract(abstract_name, in_use, abstract_error));
    if (!in_use) break;
    Attempt attempt = connect_once(abstract_name, "the abstract socket", abstract_deadline);
    if (attempt.outcome == Attempt::connected) {
      UniqueFd held(attempt.fd);
      if (!peer_is_this_user(held.get())) {
        abstract_error = "the abstract socket's name is held by another user";
        break;
      }
      std::optional<std::string> not_told = say_hello(held.get(), abstract_deadline);
      if (!not_told) return GuardOutcome{nullptr, std::nullopt};
      abstract_error = *not_told;
      break;
    }
    abstract_error = attempt.error;
    if (attempt.outcome == Attempt::failed || Clock::now() >= abstract_deadline) break;
    pause_before_trying_again(abstract_deadline);
  }

  // 2. The lock beside the data, where the file system has locks: held by a
  //    launch that doesn't share the abstract name (another network
  //    namespace, an earlier build), it is told through the socket beside
  //    the lock. Held by a program that answers on neither (it is ending:
  //    it stops answering first), this launch takes its place once it has
  //    let go, within the same wait.
  bool busy = false;
  std::string lock_error;
  UniqueFd lock;
  bool said_waiting = false;
  for (;;) {
    auto taken = take_lock(lock_path, busy);
    if (taken) {
      if (!busy) lock.reset(*taken);
    } else {
      lock_error = taken.error();
    }
    if (!busy) break;
    UniqueFd folder_fd;
    auto address = path_address(socket_path, folder_fd);
    if (!address) return GuardOutcome{nullptr, address.error()};
    Attempt attempt = connect_once(*address, socket_path.string(), deadline);
    if (attempt.outcome == Attempt::connected) {
      UniqueFd held(attempt.fd);
      return GuardOutcome{nullptr, say_hello(held.get(), deadline)};
    }
    if (attempt.outcome == Attempt::failed || Clock::now() >= deadline) return GuardOutcome{nullptr, attempt.error};
    if (!said_waiting && attempt.error != kNoAnswer) {
      agent_log("second launch: the running program answers no launches (it is ending); starting once it has ended");
      said_waiting = true;
    }
    pause_before_trying_again(deadline);
  }
  if (abstract.get() < 0 && lock.get() < 0)
    return fail("can't tell whether vantrel-agent already runs (" + abstract_error + "; " + lock_error + ")");

  // A name let go while this launch waited for the lock is this one's now.
  if (abstract.get() < 0 && lock.get() >= 0) {
    bool in_use = false;
    std::string error;
    abstract.reset(listen_on_abstract(abstract_name, in_use, error));
  }

  // 3. The socket file beside the lock, for launches that look there. A
  //    folder that can't hold one (its file system, or something standing
  //    where it goes) leaves the abstract socket alone to answer.
  UniqueFd path_socket;
  if (lock.get() >= 0) {
    // We hold the lock: a socket left by a launch that died is stale.
    ::unlink(socket_path.c_str());
    UniqueFd folder_fd;
    if (auto address = path_address(socket_path, folder_fd)) {
      path_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (path_socket.get() >= 0 &&
          (::bind(path_socket.get(), address->get(), address->len) != 0 || ::listen(path_socket.get(), 4) != 0))
        path_socket.reset();
    }
  }
  if (abstract.get() < 0 && path_socket.get() < 0)
    agent_log("single instance: later launches can't reach this one (" + abstract_error + ")");
  return GuardOutcome{std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
                          lock.release(), abstract.release(), path_socket.release(), socket_path)),
                      std::nullopt};
}

SingleInstanceGuard::SingleInstanceGuard(int lock_fd, int abstract_fd, int path_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), abstract_fd_(abstract_fd), path_fd_(path_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  if (auto thread = spawn_thread("second-launch", kStack2MiB, false, [this] { listen_loop(); }))
    listener_ = std::move(*thread);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  stop_answering();
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstanceGuard::stop_answering() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  {
    // A hello being answered now is answered before this returns; none after.
    std::lock_guard<std::mutex> answering(answer_mutex_);
    stopped_ = true;
  }
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  if (path_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(path_fd_);
    path_fd_ = -1;
  }
  if (abstract_fd_ >= 0) ::close(abstract_fd_);
  abstract_fd_ = -1;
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
    pollfd fds[3] = {{wake_fd_[0], POLLIN, 0}, {abstract_fd_, POLLIN, 0}, {path_fd_, POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only a launch by this same user may surface the program.
      if (!peer_is_this_user(fd)) {
        agent_log("second launch: refused a connection from another user");
        ::close(fd);
        continue;
      }
      char buffer[sizeof kHello] = {};
      // The guard stopping ends the wait for a hello: the launch is not told.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      if (::poll(p, 2, 2000) > 0 && p[1].revents) {
        ::close(fd);
        return;
      }
      const bool hello = p[0].revents && ::read(fd, buffer, sizeof kHello - 1) == sizeof kHello - 1 &&
                         std::memcmp(buffer, kHello, sizeof kHello - 1) == 0;
      // A launch that has stopped waiting has hung up behind its hello
      // (this program was stopped, or busy past the launch's wait): it has
      // said it was not told, and it is not surfaced for now.
      if (hello && !peer_hung_up(fd)) {
        std::lock_guard<std::mutex> answering(answer_mutex_);
        if (!stopped_) {
          notify();
          (void)::send(fd, "k", 1, MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }
}

}  // namespace vantrel::gtk
