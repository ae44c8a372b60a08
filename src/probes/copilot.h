// GitHub Copilot chat in VS Code and its builds: chat-session mutation logs
// (JSON Lines of {"kind": …}) in the editors' per-workspace and global
// storage folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/jsonl_watch.h"
#include "probes/registry.h"

namespace vantrel {

// The role is a line's "type" when it has one, else its "kind": a string as
// it is, a 64-bit signed integer in decimal, anything else no role.
LineReading read_copilot_line(const nlohmann::json& line);
// Contains "assistant" or "turn_end", or is exactly "2".
bool is_copilot_assistant_role(const std::string& role);

// The chat-session folders of the editors' "User" folders, in order.
std::vector<std::filesystem::path> discover_copilot_folders(const std::vector<std::filesystem::path>& user_dirs);

class CopilotProbe final : public Probe {
 public:
  explicit CopilotProbe(const ProbeContext& context);
  std::string name() const override { return "copilot"; }
  bool available() override;
  std::vector<SessionObservation> scan() override;

 private:
  std::vector<std::filesystem::path> user_dirs_;
  CursorMap cursors_;
  FolderCache folder_cache_;
  const Clock* clock_;
};

}  // namespace vantrel
