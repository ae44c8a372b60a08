// An X server of the test's own (Xvfb on the first free display number)
// with a window manager of the test's choosing on it, for tests that need
// another window manager than the one of the shared display.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace vantrel::testing {

class OwnDisplay {
 public:
  // A `width` × `height` screen; `wm` with `wm_args` runs on it and says
  // "ready" on its output once it manages the screen.
  OwnDisplay(int width, int height, const std::string& wm, const std::vector<std::string>& wm_args);
  // ":N", or empty when the server or the window manager did not come up
  // (the reason in `problem`).
  const std::string& display() const { return display_; }
  const std::string& problem() const { return problem_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_, wm_;
  std::string display_;
  std::string problem_;
};

}  // namespace vantrel::testing
