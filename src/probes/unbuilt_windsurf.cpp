// Placeholder until the windsurf probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_windsurf_probe(const ProbeContext&) { return make_unbuilt_probe("windsurf"); }

}  // namespace vantrel
