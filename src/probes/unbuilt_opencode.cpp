// Placeholder until the opencode probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_opencode_probe(const ProbeContext&) { return make_unbuilt_probe("opencode"); }

}  // namespace vantrel
