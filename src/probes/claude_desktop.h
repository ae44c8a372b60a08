// The Claude desktop application's agent mode: JSON Lines transcripts below
// "local-agent-mode-sessions" in the support folders of both variants.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/jsonl_watch.h"
#include "probes/registry.h"

namespace vantrel {

// The role is a line's "type" when it has one (no role when that is no
// string), else its string "role".
LineReading read_claude_desktop_line(const nlohmann::json& line);
// "ai" or "assistant".
bool is_claude_desktop_assistant_role(const std::string& role);

class ClaudeDesktopProbe final : public Probe {
 public:
  explicit ClaudeDesktopProbe(const ProbeContext& context);
  std::string name() const override { return "claude-desktop"; }
  bool available() override;
  std::vector<SessionObservation> scan() override;

 private:
  std::vector<std::filesystem::path> session_folders() const;

  std::vector<std::filesystem::path> bases_;
  CursorMap cursors_;
  const Clock* clock_;
};

}  // namespace vantrel
