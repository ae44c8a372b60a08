#include "core/failure_hooks.h"

#include <cxxabi.h>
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

// What fatal throws on a worker once the chain has run: it unwinds the
// thread to its start, which ends it there. No std::exception, so handlers
// of ordinary errors let it pass.
struct ThreadEnds {};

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

FailureInfo failure_of(std::exception_ptr e) {
  FailureInfo info;
  info.thread = failure_thread_name();
  if (e) {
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
  return info;
}

// The hooks, then the default report; returns.
void run_hooks(const FailureInfo& info) {
  if (t_in_chain) {
    // A hook failed in turn: report that one, and the chain goes on.
    write_stderr("thread '" + info.thread + "' " + info.description() + "\n");
    return;
  }
  t_in_chain = true;
  run_hook(g_crash_hook, info);
  run_hook(g_spill_hook, info);
  write_stderr("thread '" + info.thread + "' " + info.description() + "\n");
  t_in_chain = false;
}

// An exception no one caught, or one that met a frame it may not pass: the
// stack can't be unwound from here, so the thread would keep its locks for
// ever and what it was doing stays half done. The process ends, from
// whatever thread.
void on_terminate() {
  std::exception_ptr e = std::current_exception();
  bool chain_ran = false;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const ThreadEnds&) {
      chain_ran = true;
    } catch (...) {
    }
  }
  if (!chain_ran) run_hooks(failure_of(e));
  end_process();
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

FailureInfo failure_at(std::string_view message, SourceLocation where) {
  FailureInfo info;
  info.message = std::string(message);
  info.file = path_in_source_tree(where.file_name());
  info.line = where.line();
  info.column = where.column();
  info.thread = failure_thread_name();
  return info;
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

void fatal(std::string_view message, SourceLocation where) { run_failure_chain(failure_at(message, where)); }

void fatal_to_program(std::string_view message, SourceLocation where) {
  run_hooks(failure_at(message, where));
  end_process();
}

bool in_failure_chain() { return t_in_chain; }

void set_thread_failure_exit(int status, std::string last_words) {
  t_exit.set = true;
  t_exit.status = status;
  t_exit.last_words = std::move(last_words);
}

void mark_thread_essential() { set_thread_failure_exit(kFailureExitStatus, ""); }

bool thread_is_essential() { return t_exit.set; }

bool failure_ends_process() { return t_exit.set || ::gettid() == ::getpid(); }

std::string failure_thread_name() {
  const std::string& name = current_thread_name();
  // A thread started without a name, or not by spawn_thread (which then
  // reads as "main"), is "unnamed".
  if (name.empty() || (name == "main" && ::gettid() != ::getpid())) return "unnamed";
  return name;
}

void run_failure_chain(const FailureInfo& info) {
  run_hooks(info);
  if (failure_ends_process()) end_process();
  // In a hook already (a hook failed in turn): the outer chain goes on.
  throw ThreadEnds{};
}

void run_thread_body(const std::function<void()>& body) {
  try {
    body();
  } catch (const ThreadEnds&) {
    // The chain has run; the thread ends here.
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread's unwinding goes on
  } catch (...) {
    run_hooks(failure_of(std::current_exception()));
    if (failure_ends_process()) end_process();
  }
}

}  // namespace vantrel
