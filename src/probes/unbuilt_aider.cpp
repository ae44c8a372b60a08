// Placeholder until the aider probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_aider_probe(const ProbeContext&) { return make_unbuilt_probe("aider"); }

}  // namespace vantrel
