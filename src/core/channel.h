// A small in-process channel between threads: bounded or unbounded, sends
// never wait (a message that finds the channel full is dropped), receives
// either wait or take what is there. Closing wakes every waiting receiver;
// messages already queued are still handed out before the close is seen.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/owned_mutex.h"

namespace vantrel {

template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = 0;

  // `capacity` messages at most may wait; kUnbounded: no limit.
  explicit Channel(size_t capacity = kUnbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` without waiting. False, and the value is dropped, when
  // the channel is full or closed.
  bool try_send(T value) {
    {
      std::lock_guard<OwnedMutex> lock(mutex_);
      if (closed_) return false;
      if (capacity_ != kUnbounded && queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next message; nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock<OwnedMutex> lock(mutex_);
    cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // The next waiting message, or nullopt when none waits.
  std::optional<T> try_receive() {
    std::lock_guard<OwnedMutex> lock(mutex_);
    return pop_locked();
  }

  // Every waiting message, oldest first.
  std::vector<T> drain() {
    std::lock_guard<OwnedMutex> lock(mutex_);
    std::vector<T> out;
    out.reserve(queue_.size());
    for (auto& value : queue_) out.push_back(std::move(value));
    queue_.clear();
    return out;
  }

  // No further sends succeed; waiting receivers wake.
  void close() {
    {
      std::lock_guard<OwnedMutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool is_closed() {
    std::lock_guard<OwnedMutex> lock(mutex_);
    return closed_;
  }

  size_t size() {
    std::lock_guard<OwnedMutex> lock(mutex_);
    return queue_.size();
  }

 private:
// g++ 12 warns falsely about moving an optional out of the queue when T is
// itself an optional holding a vector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    return out;
  }
#pragma GCC diagnostic pop

  const size_t capacity_;
  OwnedMutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Closes a channel when it goes out of scope, whichever way the scope ends:
// a worker that fails still closes the channel its peer waits on, and a
// reader that ends closes the channel it read, so senders stop queueing.
template <class T>
class ClosesChannel {
 public:
  explicit ClosesChannel(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  ClosesChannel(const ClosesChannel&) = delete;
  ClosesChannel& operator=(const ClosesChannel&) = delete;
  ~ClosesChannel() {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace vantrel
