// The mutex of every shared record. It knows which thread holds it, so the
// failure hook can try-lock a record on the very thread that failed while
// holding it and get "busy" instead of undefined behaviour. A lock released
// while an exception unwinds past its holder is poisoned: the record may be
// half-changed. From then on the failure hook skips it, and any other taker
// ends the program through the failure chain (the record is never used on).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>

#include "core/failure_hooks.h"

namespace vantrel {

inline constexpr const char* kPoisonedLock =
    "a lock was taken after a thread failed while holding it: what it guards may be half-changed";

class OwnedMutex {
 public:
  void lock(SourceLocation where = SourceLocation::current()) {
    mutex_.lock();
    take();
    if (poisoned_.load(std::memory_order_relaxed)) fatal_to_program(kPoisonedLock, where);
  }
  // Fails when another thread, or the calling thread itself, holds it, and
  // inside the failure chain when it is poisoned.
  bool try_lock(SourceLocation where = SourceLocation::current()) {
    if (held_by_current_thread()) return false;
    if (!mutex_.try_lock()) return false;
    take();
    if (poisoned_.load(std::memory_order_relaxed)) {
      if (!in_failure_chain()) fatal_to_program(kPoisonedLock, where);
      release();
      return false;
    }
    return true;
  }
  void unlock() {
    if (std::uncaught_exceptions() > exceptions_at_lock_) poisoned_.store(true, std::memory_order_relaxed);
    release();
  }
  bool held_by_current_thread() const {
    return held_.load(std::memory_order_acquire) &&
           pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  void take() {
    owner_.store(pthread_self(), std::memory_order_relaxed);
    held_.store(true, std::memory_order_release);
    // Exceptions already in flight when it was taken (a destructor that
    // locks while unwinding) don't count against the holder.
    exceptions_at_lock_ = std::uncaught_exceptions();
  }
  void release() {
    held_.store(false, std::memory_order_release);
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::atomic<pthread_t> owner_{};
  std::atomic<bool> held_{false};
  std::atomic<bool> poisoned_{false};
  int exceptions_at_lock_ = 0;  // the holder's alone
};

// A value reachable only under its own OwnedMutex.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(OwnedMutex& m, T& v, std::adopt_lock_t) : lock_(m, std::adopt_lock), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<OwnedMutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Locked lock(SourceLocation where = SourceLocation::current()) {
    mutex_.lock(where);
    return Locked(mutex_, value_, std::adopt_lock);
  }
  // None when busy (or, inside the failure chain, poisoned).
  std::optional<Locked> try_lock(SourceLocation where = SourceLocation::current()) {
    if (!mutex_.try_lock(where)) return std::nullopt;
    return std::optional<Locked>(std::in_place, mutex_, value_, std::adopt_lock);
  }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  OwnedMutex mutex_;
  T value_{};
};

}  // namespace vantrel
