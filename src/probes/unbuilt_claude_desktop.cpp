// Placeholder until the claude-desktop probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_claude_desktop_probe(const ProbeContext&) { return make_unbuilt_probe("claude-desktop"); }

}  // namespace vantrel
