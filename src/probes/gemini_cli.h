// Gemini CLI: JSON Lines session logs in the per-project folders below
// ~/.gemini/tmp.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "probes/jsonl_watch.h"
#include "probes/registry.h"

namespace vantrel {

// The role is a line's string "type"; nothing else is read.
LineReading read_gemini_cli_line(const nlohmann::json& line);
// "model", "assistant" or "gemini", case-sensitive.
bool is_gemini_cli_assistant_role(const std::string& role);

class GeminiCliProbe final : public TranscriptTreeProbe {
 public:
  explicit GeminiCliProbe(const ProbeContext& context);
};

}  // namespace vantrel
