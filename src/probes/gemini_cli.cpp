#include "probes/gemini_cli.h"

namespace vantrel {
namespace {

constexpr uint32_t kDiscoveryDepth = 3;

}  // namespace

LineReading read_gemini_cli_line(const nlohmann::json& line) {
  LineReading reading;
  reading.role = json_string(json_member(line, "type"));
  return reading;
}

bool is_gemini_cli_assistant_role(const std::string& role) {
  return role == "model" || role == "assistant" || role == "gemini";
}

GeminiCliProbe::GeminiCliProbe(const ProbeContext& context) : clock_(context.clock ? context.clock : &system_clock()) {
  if (context.home) root_ = *context.home / ".gemini" / "tmp";
}

bool GeminiCliProbe::available() { return root_ && is_directory_following_links(*root_); }

std::vector<SessionObservation> GeminiCliProbe::scan() {
  return tail_cached_tree(root_, kDiscoveryDepth, folder_cache_, cursors_, *clock_, "gemini-cli",
                          read_gemini_cli_line, is_gemini_cli_assistant_role);
}

std::unique_ptr<Probe> make_gemini_cli_probe(const ProbeContext& context) {
  return std::make_unique<GeminiCliProbe>(context);
}

}  // namespace vantrel
