// Runs the built headless program in a child process with its own HOME and
// collects what it printed and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct ChildResult {
  int exit_status = -1;  // -1 when it ended by a signal or is still running
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts the headless program with `args` and the environment of this
  // process, HOME replaced by `home` and `env` added on top.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal) const;
  // Waits for the end, at most `limit`; none when it is still running then
  // (it is then killed by the destructor).
  std::optional<ChildResult> wait(std::chrono::milliseconds limit);

 private:
  void drain(bool block_until_eof);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
};

// Runs to the end (at most `limit`) and returns the result.
ChildResult run_headless(const std::vector<std::string>& args, const std::filesystem::path& home,
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         const std::map<std::string, std::string>& env = {});

}  // namespace vantrel::testing
