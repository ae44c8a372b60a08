#include "core/threads.h"

#include <cstring>
#include <thread>

#include "core/failure_hooks.h"

namespace vantrel {
namespace {

thread_local std::string t_thread_name = "main";

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_thread_name = start->name;
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  // A failure on a worker ends the worker, never the whole program.
  run_thread_body(start->body);
  return nullptr;
}

}  // namespace

const std::string& current_thread_name() { return t_thread_name; }
void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    if (joinable_) pthread_detach(id_);
    id_ = other.id_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (joinable_) pthread_detach(id_);
}

void ThreadHandle::join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

Result<ThreadHandle> spawn_thread(std::string name, size_t stack_bytes, bool detached, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{std::move(name), std::move(body)};
  ThreadHandle handle;
  const int rc = pthread_create(&handle.id_, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail(std::strerror(rc));
  }
  handle.joinable_ = !detached;
  return handle;
}

bool Waker::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool woken = cv_.wait_for(lock, timeout, [&] { return woken_; });
  woken_ = false;
  return woken;
}

void Waker::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool sleep_unless_stopped(std::chrono::nanoseconds duration, const SharedFlag& running, Waker* waker) {
  if (waker == nullptr) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    if (waker->wait_for(left) && !running.load()) return false;
  }
}

int64_t backoff_sleep_secs(int64_t period_secs, int64_t backoff_secs, int64_t wall_ns) {
  if (backoff_secs <= 0) return period_secs;
  const int64_t subsec = wall_ns < 0 ? 0 : wall_ns % 1'000'000'000;
  return period_secs + backoff_secs + subsec % (backoff_secs / 2 + 1);
}

}  // namespace vantrel
