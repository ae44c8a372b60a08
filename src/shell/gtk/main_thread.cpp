#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <mutex>
#include <thread>

namespace vantrel::gtk {
namespace {

std::mutex queue_mutex;
bool queue_closed = false;
std::thread::id main_id;

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_main_thread() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  main_id = std::this_thread::get_id();
  queue_closed = false;
}

bool on_main_thread() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  return main_id == std::this_thread::get_id();
}

bool run_on_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (queue_closed) {
    delete boxed;  // the caller's promise breaks: nobody waits for ever
    return false;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed, drop_task);
  return true;
}

void close_main_queue() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue_closed = true;
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace vantrel::gtk
