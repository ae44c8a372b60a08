// Placeholder until the cursor probe is built; delete this file with it.
#include "probes/registry.h"

namespace vantrel {

std::unique_ptr<Probe> make_cursor_probe(const ProbeContext&) { return make_unbuilt_probe("cursor"); }

}  // namespace vantrel
