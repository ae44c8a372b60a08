// Placeholder until the ollama probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_ollama_probe(const ProbeContext&) { return make_unbuilt_probe("ollama"); }

}  // namespace vantrel
