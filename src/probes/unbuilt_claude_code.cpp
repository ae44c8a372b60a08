// Placeholder until the claude-code probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_claude_code_probe(const ProbeContext&) { return make_unbuilt_probe("claude-code"); }

}  // namespace vantrel
