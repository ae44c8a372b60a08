// Placeholder until the gemini-cli probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_gemini_cli_probe(const ProbeContext&) { return make_unbuilt_probe("gemini-cli"); }

}  // namespace vantrel
