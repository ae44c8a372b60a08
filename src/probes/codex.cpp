#include "probes/codex.h"

namespace vantrel {
namespace {

// Sessions lie in year/month/day folders; a little slack for other layouts.
constexpr uint32_t kDiscoveryDepth = 5;

std::optional<std::filesystem::path> sessions_root(const ProbeContext& context) {
  if (!context.home) return std::nullopt;
  return *context.home / ".codex" / "sessions";
}

}  // namespace

LineReading read_codex_line(const nlohmann::json& line) {
  LineReading reading;
  if (!line.is_object()) return reading;
  const nlohmann::json* payload = json_member(line, "payload");

  if (const auto type = json_string(json_member(line, "type")); type && !type->empty()) {
    if (*type == "response_item") {
      // An item's role; a tool call or reasoning item has none and names its type.
      const nlohmann::json* role = json_member(payload, "role");
      reading.role = json_string(role ? role : json_member(payload, "type"));
    } else if (*type == "event_msg") {
      // A token count follows every model response, the last one of a turn
      // included (before Codex 0.5x nothing else marks a turn's end): it
      // leaves the turn with whoever spoke before it.
      reading.role = json_string(json_member(payload, "type"));
      if (reading.role == "token_count") reading.role.reset();
    } else {
      reading.role = *type;
    }
  }
  const nlohmann::json* cwd = json_member(payload, "cwd");
  reading.cwd = json_string(cwd ? cwd : json_member(line, "cwd"));
  const nlohmann::json* model = json_member(payload, "model");
  reading.model = json_string(model ? model : json_member(line, "model"));
  return reading;
}

bool is_codex_assistant_role(const std::string& role) {
  // A finished or interrupted turn leaves the session at its prompt until
  // the user's next message begins a turn.
  return role == "assistant" || role.rfind("agent_", 0) == 0 || role == "task_complete" || role == "turn_aborted";
}

CodexProbe::CodexProbe(const ProbeContext& context)
    : TranscriptTreeProbe("codex", sessions_root(context), kDiscoveryDepth, read_codex_line, is_codex_assistant_role,
                          probe_clock(context)) {}

std::unique_ptr<Probe> make_codex_probe(const ProbeContext& context) { return std::make_unique<CodexProbe>(context); }

}  // namespace vantrel
