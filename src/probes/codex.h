// Codex: one rollout transcript per session, JSON Lines of
// {timestamp, type, payload}, in dated folders below ~/.codex/sessions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "probes/jsonl_watch.h"
#include "probes/registry.h"

namespace vantrel {

// What one Codex line says: the role from "type" (or from the payload of
// "response_item" and "event_msg" lines; a token count gives none), the
// working folder and the model.
LineReading read_codex_line(const nlohmann::json& line);
// "assistant", any role beginning with "agent_", and the end of a turn:
// "task_complete" or "turn_aborted".
bool is_codex_assistant_role(const std::string& role);

class CodexProbe final : public TranscriptTreeProbe {
 public:
  explicit CodexProbe(const ProbeContext& context);
};

}  // namespace vantrel
