// Runs the built headless program in a child process with its own HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vantrel::testing {

class HeadlessProcess : public ChildProcess {
 public:
  HeadlessProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                  const std::map<std::string, std::string>& env = {})
      : ChildProcess(VANTREL_HEADLESS_BINARY, args, home, env) {}
};

// Runs to the end (at most `limit`) and returns the result.
ChildResult run_headless(const std::vector<std::string>& args, const std::filesystem::path& home,
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         const std::map<std::string, std::string>& env = {});

}  // namespace vantrel::testing
