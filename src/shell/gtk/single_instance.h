// One running desktop program per data directory: the first launch holds a
// lock file and listens on a Unix socket beside it, in the data directory
// it protects (only the user may enter it); a later launch finds the lock
// taken, tells the first through the socket and ends. Made before GTK
// starts, so a second launch opens no window and reads nothing. The folder
// follows the data alone, never the session's environment: launches from a
// login shell, cron or an autostart entry all meet the same lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "core/result.h"
#include "core/threads.h"

namespace vantrel::gtk {

// The data directory.
std::filesystem::path single_instance_folder();

class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard();

  // The guard of the first launch, or none when another launch holds the
  // lock (it has been told, as far as it listens). Fails when the folder
  // can't be made private or the lock can't be taken.
  static Result<std::unique_ptr<SingleInstanceGuard>> acquire(const std::filesystem::path& folder);

  // Runs `handler` (on the guard's listening thread) for every second
  // launch, also for those that came before it was set.
  void on_second_launch(std::function<void()> handler);

 private:
  SingleInstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void listen_loop();
  void notify();

  int lock_fd_;
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::function<void()> handler_;
  int pending_ = 0;
  ThreadHandle listener_;
};

}  // namespace vantrel::gtk
