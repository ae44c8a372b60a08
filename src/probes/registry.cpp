#include "probes/registry.h"

#include <cstdlib>

#include "core/data_dir.h"

namespace vantrel {

ProbeContext system_probe_context() {
  ProbeContext context;
  context.home = home_dir();
  context.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  context.clock = &system_clock();
  return context;
}

ProbeList build_probes(const ProbeContext& context) {
  ProbeList probes;
  probes.push_back(make_claude_code_probe(context));
  probes.push_back(make_cursor_probe(context));
  probes.push_back(make_codex_probe(context));
  probes.push_back(make_opencode_probe(context));
  probes.push_back(make_copilot_probe(context));
  probes.push_back(make_claude_desktop_probe(context));
  probes.push_back(make_windsurf_probe(context));
  probes.push_back(make_aider_probe(context));
  probes.push_back(make_gemini_cli_probe(context));
  probes.push_back(make_ollama_probe(context));
  return probes;
}

ProbeList build_probes() { return build_probes(system_probe_context()); }

}  // namespace vantrel
