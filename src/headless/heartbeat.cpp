#include "headless/heartbeat.h"

#include <map>

namespace vantrel {

std::optional<BeatSent> run_beat(const BeatInputs&) { return std::nullopt; }

unsigned tool_rank(const std::string& tool) {
  if (tool == "claude-code") return 10;
  if (tool == "cursor") return 8;
  if (tool == "codex" || tool == "aider" || tool == "copilot" || tool == "opencode" || tool == "windsurf" ||
      tool == "gemini-cli")
    return 6;
  return 1;
}

namespace {

bool generic_path(const std::string& path) {
  static const std::string kSuffix = "/projects";
  return path.empty() ||
         (path.size() >= kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace

const SessionObservation* pick_primary_session(const std::vector<SessionObservation>& observations) {
  std::map<std::string, std::vector<const SessionObservation*>> groups;
  for (const auto& o : observations) {
    if (o.source != "probe" || o.state != SessionState::Working || !o.working) continue;
    groups[o.project_path.value_or("")].push_back(&o);
  }
  if (groups.empty()) return nullptr;

  const std::vector<const SessionObservation*>* best = nullptr;
  bool best_generic = false;
  unsigned best_rank = 0;
  for (const auto& [path, members] : groups) {
    const bool generic = generic_path(path);
    unsigned rank = 0;
    for (const auto* m : members) rank = std::max(rank, tool_rank(m->tool));
    const bool better = best == nullptr || members.size() < best->size() ||
                        (members.size() == best->size() &&
                         ((!generic && best_generic) || (generic == best_generic && rank > best_rank)));
    if (better) {
      best = &members;
      best_generic = generic;
      best_rank = rank;
    }
  }

  const SessionObservation* chosen = nullptr;
  for (const auto* m : *best) {
    if (chosen == nullptr || m->tokens > chosen->tokens ||
        (m->tokens == chosen->tokens && tool_rank(m->tool) >= tool_rank(chosen->tool)))
      chosen = m;
  }
  return chosen;
}

}  // namespace vantrel
