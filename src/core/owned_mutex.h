// The mutex of every shared record. It knows which thread holds it, so the
// failure hook can try-lock a record on the very thread that failed while
// holding it and get "busy" instead of undefined behaviour.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace vantrel {

class OwnedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(pthread_self(), std::memory_order_relaxed);
    held_.store(true, std::memory_order_release);
  }
  // Fails when another thread, or the calling thread itself, holds it.
  bool try_lock() {
    if (held_by_current_thread()) return false;
    if (!mutex_.try_lock()) return false;
    owner_.store(pthread_self(), std::memory_order_relaxed);
    held_.store(true, std::memory_order_release);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_release);
    mutex_.unlock();
  }
  bool held_by_current_thread() const {
    return held_.load(std::memory_order_acquire) &&
           pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
  }

 private:
  std::mutex mutex_;
  std::atomic<pthread_t> owner_{};
  std::atomic<bool> held_{false};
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

  Locked lock() {
    mutex_.lock();
    return Locked(mutex_, value_, std::adopt_lock);
  }
  std::optional<Locked> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Locked>(std::in_place, mutex_, value_, std::adopt_lock);
  }

 private:
  OwnedMutex mutex_;
  T value_{};
};

}  // namespace vantrel
