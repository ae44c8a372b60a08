#include "child_process.h"

#include <stdexcept>

namespace vantrel::testing {

ChildResult run_headless(const std::vector<std::string>& args, const std::filesystem::path& home,
                         std::chrono::milliseconds limit, const std::map<std::string, std::string>& env) {
  HeadlessProcess child(args, home, env);
  auto result = child.wait(limit);
  if (!result) throw std::runtime_error("the headless program did not end in time");
  return *result;
}

}  // namespace vantrel::testing
