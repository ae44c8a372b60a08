// Threads on pthreads with a name and a stack size of our choosing, and the
// waker worker loops sleep on so that exit never waits out a sleep.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace vantrel {

inline constexpr size_t kStack2MiB = 2 * 1024 * 1024;
inline constexpr size_t kStack8MiB = 8 * 1024 * 1024;

// A joinable thread; destroying an unjoined one detaches it.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  bool joinable() const { return joinable_; }
  void join();

 private:
  friend Result<ThreadHandle> spawn_thread(std::string, size_t, bool, std::function<void()>);
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` with a stack of `stack_bytes`.
// A detached thread gives an empty handle.
Result<ThreadHandle> spawn_thread(std::string name, size_t stack_bytes, bool detached, std::function<void()> body);

// The name given to the calling thread by spawn_thread ("main" otherwise).
const std::string& current_thread_name();
void set_current_thread_name(std::string name);

// Something a loop sleeps on: wake() ends the current or next wait at once.
class Waker {
 public:
  // Sleeps up to `timeout`; returns true when woken rather than timed out.
  bool wait_for(std::chrono::nanoseconds timeout);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A flag shared between threads (`running`, `auth_failed`, ...).
using SharedFlag = std::atomic<bool>;

// Sleeps `duration` — on `waker` when there is one, so a wake-up with
// `running` cleared ends the sleep at once. False only in that case; callers
// check `running` where their loop does.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const SharedFlag& running, Waker* waker);

// The pause of a worker loop with back-off: the fixed period, plus the
// back-off and a jitter of up to half of it taken from the clock's nanoseconds.
int64_t backoff_sleep_secs(int64_t period_secs, int64_t backoff_secs, int64_t wall_ns);

}  // namespace vantrel
