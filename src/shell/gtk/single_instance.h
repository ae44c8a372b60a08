// One running desktop program per data directory. The first launch binds a
// Linux abstract socket named after the data directory's device and inode,
// which needs nothing of the directory's file system, and, where that file
// system allows them, also holds a lock file and listens on a Unix socket
// in the directory (the meeting point of builds without the abstract
// socket, and of launches in another network namespace). A later launch
// finds one of them taken, tells the first and ends; it never runs beside
// it, also when the telling fails. Made before GTK starts, so a second
// launch opens no window and reads nothing. The folder follows the data
// alone, never the session's environment: launches from a login shell,
// cron or an autostart entry all meet the same guard.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/threads.h"

namespace vantrel::gtk {

// The data directory.
std::filesystem::path single_instance_folder();

class SingleInstanceGuard;

// What a launch finds: the guard (it is the first), or the guard taken by
// a running launch, which has been told unless `not_told` says why not.
struct GuardOutcome {
  std::unique_ptr<SingleInstanceGuard> guard;
  std::optional<std::string> not_told;
};

class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard();

  // Fails only when this launch can't tell whether another one runs (the
  // folder isn't this user's, or neither the abstract socket nor the lock
  // can be had); the launch must not run then.
  static Result<GuardOutcome> acquire(const std::filesystem::path& folder);

  // Runs `handler` (on the guard's listening thread) for every second
  // launch, also for those that came before it was set.
  void on_second_launch(std::function<void()> handler);

  // Closes the sockets later launches reach this one through, keeping the
  // lock: from its return no launch is told it reached this program, and a
  // launch meeting the held lock waits to take its place. For the exit,
  // before anything else of it.
  void stop_answering();

 private:
  SingleInstanceGuard(int lock_fd, int abstract_fd, int path_fd, std::filesystem::path socket_path);
  void listen_loop();
  void notify();

  int lock_fd_;      // -1 where the file system has no locks
  int abstract_fd_;  // -1 where another user holds the name
  int path_fd_;      // -1 where the folder can't hold a socket
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::mutex stop_mutex_;
  std::mutex answer_mutex_;
  bool stopped_ = false;  // under answer_mutex_
  std::function<void()> handler_;
  int pending_ = 0;
  ThreadHandle listener_;
};

}  // namespace vantrel::gtk
