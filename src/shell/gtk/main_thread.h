// Hands work to the GTK main thread. Workers never touch a window, the tray
// or a page themselves: they post here.
#pragma once

#include <functional>
#include <future>
#include <optional>

namespace vantrel::gtk {

// Marks the calling thread as the main thread and opens the queue.
void adopt_main_thread();
bool on_main_thread();
// Queues `task` for the main loop; dropped once the loop has ended (false).
bool run_on_main(std::function<void()> task);
// After the loop: runs what is still queued and drops whatever comes later.
void close_main_queue();

// Runs `task` on the main thread and waits for its value; runs it at once
// on the main thread. None when the loop ended before it could run.
template <class T>
std::optional<T> run_on_main_sync(std::function<T()> task) {
  if (on_main_thread()) return task();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  run_on_main([promise, task = std::move(task)] { promise->set_value(task()); });
  try {
    return result.get();
  } catch (const std::future_error&) {  // dropped unrun: the loop has ended
    return std::nullopt;
  }
}

}  // namespace vantrel::gtk
