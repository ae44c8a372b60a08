// Placeholder until the copilot probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_copilot_probe(const ProbeContext&) { return make_unbuilt_probe("copilot"); }

}  // namespace vantrel
