// Start at login on a freedesktop session: an autostart entry that runs this
// program's absolute path.
#pragma once

#include <filesystem>

#include "core/settings.h"

namespace vantrel::gtk {

// $XDG_CONFIG_HOME/autostart/vantrel-agent.desktop ($XDG_CONFIG_HOME
// defaulting to ~/.config).
std::filesystem::path autostart_entry_path();

// The entry's text for `program` (an absolute path), quoted for the Exec key.
std::string autostart_entry(const std::filesystem::path& program);

class XdgLoginItems : public LoginItems {
 public:
  // `program`: the path the entry starts; empty: this running program.
  explicit XdgLoginItems(std::filesystem::path program = {});
  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path program_;
};

}  // namespace vantrel::gtk
