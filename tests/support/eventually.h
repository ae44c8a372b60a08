// Polls a condition until it holds or the time is up: for what another
// thread, process or the window manager does in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace vantrel::testing
