#include "support/own_display.h"

#include "support/eventually.h"

namespace vantrel::testing {

OwnDisplay::OwnDisplay(int width, int height, const std::string& wm, const std::vector<std::string>& wm_args) {
  // The server writes the number it took, and a line feed, to the given
  // descriptor: here its standard output.
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24"},
      dir_.path());
  if (!eventually([&] { return server_->out().find('\n') != std::string::npos; }, std::chrono::seconds(30))) {
    problem_ = "Xvfb did not start: " + server_->output();
    return;
  }
  const std::string number = server_->out().substr(0, server_->out().find('\n'));
  const std::string display = ":" + number;
  wm_ = std::make_unique<ChildProcess>(wm, wm_args, dir_.path(), std::map<std::string, std::string>{{"DISPLAY", display}});
  if (!eventually([&] { return wm_->out().find("ready") != std::string::npos; }, std::chrono::seconds(30))) {
    problem_ = "the window manager did not start: " + wm_->output();
    return;
  }
  display_ = display;
}

}  // namespace vantrel::testing
