#include "core/failure_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "core/threads.h"

namespace vantrel {
namespace {

// Hooks are replaced rarely (start-up); a replaced one is never freed since a
// failing thread may still be running it.
std::atomic<FailureHook*> g_crash_hook{nullptr};
std::atomic<FailureHook*> g_spill_hook{nullptr};
std::atomic<bool> g_chain_started{false};

struct ThreadExit {
  bool set = false;
  int status = kFailureExitStatus;
  std::string last_words;
};
thread_local ThreadExit t_exit;
thread_local bool t_in_chain = false;

void write_stderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void end_process() {
  if (t_exit.set && !t_exit.last_words.empty()) write_stderr(t_exit.last_words + "\n");
  std::fflush(stdout);
  ::_exit(t_exit.set ? t_exit.status : kFailureExitStatus);
}

void run_hook(const std::atomic<FailureHook*>& slot, const FailureInfo& info) {
  FailureHook* hook = slot.load(std::memory_order_acquire);
  if (hook == nullptr || !*hook) return;
  try {
    (*hook)(info);
  } catch (...) {
    // A hook that throws must not stop the rest of the chain.
  }
}

void replace(std::atomic<FailureHook*>& slot, FailureHook hook) {
  slot.store(new FailureHook(std::move(hook)), std::memory_order_release);
  install_failure_handler();
}

void on_terminate() {
  FailureInfo info;
  info.thread = failure_thread_name();
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      info.message = ex.what();
    } catch (const std::string& text) {
      info.message = text;
    } catch (const char* text) {
      if (text != nullptr) info.message = text;
    } catch (...) {
    }
  }
  run_failure_chain(info);
}

// A source file's path as the compiler gave it, made relative to the source
// tree: reports never name the build machine's folders.
std::string path_in_source_tree(std::string_view file) {
  constexpr std::string_view kRoots[] = {VANTREL_SOURCE_ROOT, VANTREL_SOURCE_FROM_BUILD};
  for (const std::string_view root : kRoots) {
    if (root.size() > 1 && file.substr(0, root.size()) == root) return std::string(file.substr(root.size()));
  }
  return std::string(file);
}

}  // namespace

std::optional<std::string> FailureInfo::location() const {
  if (!file) return std::nullopt;
  return *file + ":" + std::to_string(line);
}

std::string FailureInfo::description() const {
  std::string out = "panicked at ";
  out += file ? *file + ":" + std::to_string(line) + ":" + std::to_string(column) : std::string("<unknown location>");
  if (message) out += ":\n" + *message;
  return out;
}

void set_crash_report_hook(FailureHook hook) { replace(g_crash_hook, std::move(hook)); }
void set_spill_hook(FailureHook hook) { replace(g_spill_hook, std::move(hook)); }

void install_failure_handler() {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) std::set_terminate(on_terminate);
}

void fatal(std::string_view message, SourceLocation where) {
  FailureInfo info;
  info.message = std::string(message);
  info.file = path_in_source_tree(where.file_name());
  info.line = where.line();
  info.column = where.column();
  info.thread = failure_thread_name();
  run_failure_chain(info);
}

void set_thread_failure_exit(int status, std::string last_words) {
  t_exit.set = true;
  t_exit.status = status;
  t_exit.last_words = std::move(last_words);
}

std::string failure_thread_name() {
  const std::string& name = current_thread_name();
  // A thread started without a name, or not by spawn_thread (which then
  // reads as "main"), is "unnamed".
  if (name.empty() || (name == "main" && ::gettid() != ::getpid())) return "unnamed";
  return name;
}

void run_failure_chain(const FailureInfo& info) {
  if (t_in_chain) {
    // A hook failed in turn: report that one and end at once.
    write_stderr("thread '" + info.thread + "' " + info.description() + "\n");
    end_process();
  }
  t_in_chain = true;
  // The first failing thread reports and ends the process; a second one
  // waits for that instead of racing it.
  if (g_chain_started.exchange(true)) {
    for (;;) ::pause();
  }
  run_hook(g_crash_hook, info);
  run_hook(g_spill_hook, info);
  write_stderr("thread '" + info.thread + "' " + info.description() + "\n");
  end_process();
}

}  // namespace vantrel
