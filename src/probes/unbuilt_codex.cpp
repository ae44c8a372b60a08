// Placeholder until the codex probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_codex_probe(const ProbeContext&) { return make_unbuilt_probe("codex"); }

}  // namespace vantrel
