// Internal failures: one path that records what it can. On a failure the
// chain runs on the failing thread, in this order: the crash-report hook
// (writes a crash-event file), the spill hook (desktop start-up fills it
// with spill_on_panic), then the default report (the failure's description
// on standard error). The hooks never end anything; after them a failure
// ends the process when it came on the main thread, on a thread whose work
// the program can't do without (mark_thread_essential), or where the stack
// can't be unwound (a failure inside a frame that lets no exception pass,
// an exception on a thread not started by spawn_thread). A failure on any
// other thread ends that thread alone as it unwinds to its start: the locks
// it held are poisoned on the way (owned_mutex.h), the others go on, and the
// chain may run again for the next failing one. Hooks never wait for a
// lock: they only try-lock shared records, which the owner-aware mutex
// answers with "busy" even on the thread that holds it, and a poisoned one
// is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vantrel {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where a call was made, for compilers whose library has no
// std::source_location (clang 14 with libstdc++ 12, the fuzzing build).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                          uint32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint32_t line() const noexcept { return line_; }
  constexpr uint32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};
#endif

struct FailureInfo {
  std::optional<std::string> message;  // the failure's text; none when it carried none
  std::optional<std::string> file;     // where it happened; none when unknown
  uint32_t line = 0;
  uint32_t column = 0;
  std::string thread;  // failure_thread_name() of the failing thread

  // "{file}:{line}"; none without a location.
  std::optional<std::string> location() const;
  // "panicked at {file}:{line}:{column}", then ":\n{message}" when there is a text.
  std::string description() const;
};

using FailureHook = std::function<void(const FailureInfo&)>;

// Fill the two slots of the chain; a later call replaces the hook. Either
// call also installs the terminate handler.
void set_crash_report_hook(FailureHook hook);
void set_spill_hook(FailureHook hook);

// Makes std::terminate (an uncaught exception, a broken noexcept) run the
// chain. Idempotent.
void install_failure_handler();

// A broken invariant: runs the chain on the calling thread, then ends the
// process (main thread) or the calling thread, which unwinds to its start
// (a frame that lets no exception pass stops it where it is instead).
// Callable from any thread.
[[noreturn]] void fatal(std::string_view message, SourceLocation where = SourceLocation::current());

// The same failure for the whole program, from whatever thread: runs the
// chain, then ends the process (a record is in a state no thread may use).
[[noreturn]] void fatal_to_program(std::string_view message, SourceLocation where = SourceLocation::current());

// True while the calling thread runs the failure chain.
bool in_failure_chain();

// For the calling thread: a failure on it ends the process with `status`,
// after writing `last_words` and a line feed to standard error. A failure
// on the main thread ends it with kFailureExitStatus and no extra words.
void set_thread_failure_exit(int status, std::string last_words);
inline constexpr int kFailureExitStatus = 101;

// The calling thread does work the program can't do without (the sampler,
// the uploader, ...): a failure on it ends the process with
// kFailureExitStatus after the chain, as on the main thread, instead of
// leaving the program running without it.
void mark_thread_essential();
// Whether mark_thread_essential (or set_thread_failure_exit) was called on
// the calling thread.
bool thread_is_essential();
// Whether a failure on the calling thread ends the process: the main thread
// and a thread that chose its exit do; any other failing thread ends alone.
bool failure_ends_process();

// The calling thread's name for failure reports: its given name, "main" on
// the program's main thread, "unnamed" for any other thread without a name.
std::string failure_thread_name();

// Runs the chain for `info`, then ends the process or the thread as fatal
// does.
[[noreturn]] void run_failure_chain(const FailureInfo& info);

// Runs a thread's body (spawn_thread does): an exception that leaves it runs
// the chain, and the thread ends, or the process as above.
void run_thread_body(const std::function<void()>& body);

}  // namespace vantrel
