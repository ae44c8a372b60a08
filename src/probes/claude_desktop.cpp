#include "probes/claude_desktop.h"

#include <algorithm>

namespace vantrel {
namespace {

constexpr uint32_t kWalkDepth = 3;
constexpr const char* kSessionsFolder = "local-agent-mode-sessions";

}  // namespace

LineReading read_claude_desktop_line(const nlohmann::json& line) {
  LineReading reading;
  if (const nlohmann::json* type = json_member(line, "type"))
    reading.role = json_string(type);
  else
    reading.role = json_string(json_member(line, "role"));
  return reading;
}

bool is_claude_desktop_assistant_role(const std::string& role) { return role == "ai" || role == "assistant"; }

ClaudeDesktopProbe::ClaudeDesktopProbe(const ProbeContext& context) : clock_(&probe_clock(context)) {
  if (!context.home) return;
  for (const char* variant : {"Claude", "Claude-3p"}) {
    auto base = *context.home / "Library/Application Support" / variant;
    if (std::find(bases_.begin(), bases_.end(), base) == bases_.end()) bases_.push_back(std::move(base));
  }
}

std::vector<std::filesystem::path> ClaudeDesktopProbe::session_folders() const {
  std::vector<std::filesystem::path> folders;
  for (const auto& base : bases_) folders.push_back(base / kSessionsFolder);
  return folders;
}

bool ClaudeDesktopProbe::available() {
  for (const auto& folder : session_folders())
    if (is_directory_following_links(folder)) return true;
  return false;
}

std::vector<SessionObservation> ClaudeDesktopProbe::scan() {
  // Small folders: walked every pass, without a cache; the two variants
  // never share a transcript, so nothing is deduplicated.
  const auto hits = walk_transcript_folders(session_folders(), kWalkDepth, *clock_);
  return tail_transcripts(cursors_, hits, "claude-desktop", read_claude_desktop_line,
                          is_claude_desktop_assistant_role);
}

std::unique_ptr<Probe> make_claude_desktop_probe(const ProbeContext& context) {
  return std::make_unique<ClaudeDesktopProbe>(context);
}

}  // namespace vantrel
