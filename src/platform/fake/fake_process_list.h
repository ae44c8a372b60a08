// An in-memory process list for tests: holds whatever the test set last.
// The list may be changed from the test's thread while another thread reads.
#pragma once

#include <memory>
#include <vector>

#include "core/owned_mutex.h"
#include "platform/platform.h"

namespace vantrel::platform {

class FakeProcessList final : public ProcessList {
 public:
  void set(std::vector<ProcessInfo> processes) { *processes_->lock() = std::move(processes); }
  std::vector<ProcessInfo> list() override { return *processes_->lock(); }

  // A second handle on the same list, to hand to the code under test while
  // the test keeps changing it through this one.
  std::unique_ptr<ProcessList> share() const { return std::make_unique<Shared>(processes_); }

 private:
  using Processes = Guarded<std::vector<ProcessInfo>>;
  class Shared final : public ProcessList {
   public:
    explicit Shared(std::shared_ptr<Processes> processes) : processes_(std::move(processes)) {}
    std::vector<ProcessInfo> list() override { return *processes_->lock(); }

   private:
    std::shared_ptr<Processes> processes_;
  };

  std::shared_ptr<Processes> processes_ = std::make_shared<Processes>();
};

}  // namespace vantrel::platform
