#include "probes/gemini_cli.h"

namespace vantrel {
namespace {

constexpr uint32_t kDiscoveryDepth = 3;

std::optional<std::filesystem::path> sessions_root(const ProbeContext& context) {
  if (!context.home) return std::nullopt;
  return *context.home / ".gemini" / "tmp";
}

}  // namespace

LineReading read_gemini_cli_line(const nlohmann::json& line) {
  LineReading reading;
  reading.role = json_string(json_member(line, "type"));
  return reading;
}

bool is_gemini_cli_assistant_role(const std::string& role) {
  return role == "model" || role == "assistant" || role == "gemini";
}

GeminiCliProbe::GeminiCliProbe(const ProbeContext& context)
    : TranscriptTreeProbe("gemini-cli", sessions_root(context), kDiscoveryDepth, read_gemini_cli_line,
                          is_gemini_cli_assistant_role, probe_clock(context)) {}

std::unique_ptr<Probe> make_gemini_cli_probe(const ProbeContext& context) {
  return std::make_unique<GeminiCliProbe>(context);
}

}  // namespace vantrel
