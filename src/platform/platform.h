// The small layer in place of the operating system's services. Each
// interface has a system implementation (linux/, x11/, ocr/) and an
// in-memory fake (fake/) for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vantrel::platform {

// ---- Running processes (core library: the headless program needs it) ----

struct ProcessInfo {
  int pid = 0;
  std::string name;  // the program's name, valid UTF-8
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // A fresh reading of the running processes.
  virtual std::vector<ProcessInfo> list() = 0;
};

std::unique_ptr<ProcessList> make_system_process_list();

}  // namespace vantrel::platform
