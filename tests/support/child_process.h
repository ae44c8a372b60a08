// Runs a built program in a child process with its own HOME and collects
// what it printed and how it ended. Output goes to files, not pipes, so a
// chatty program never blocks on a full pipe while the test waits on
// something else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace vantrel::testing {

struct ChildResult {
  int exit_status = -1;  // -1 when it ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `program` with `args` and the environment of this process, HOME
  // (and the XDG folders) replaced by `home` and `env` added on top. Unless
  // `env` names one, the program's local model-server probe gets a port of
  // its own on which nothing answers (VANTREL_OLLAMA_PORT), never the
  // machine's real one.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& home, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills it when it is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal) const;
  // Waits for the end, at most `limit`; none when it is still running then.
  std::optional<ChildResult> wait(std::chrono::milliseconds limit);

  // What it printed so far: standard output, standard error, and both (for
  // failure messages).
  std::string out() const;
  std::string err() const;
  std::string output() const { return out() + err(); }

 private:
  TempDir output_dir_;
  int closed_port_fd_ = -1;  // bound, never listening: connections are refused
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace vantrel::testing
