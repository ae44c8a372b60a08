// The probe pass of `status` inside one process, on the tree under $HOME:
// fresh probes every iteration, as a new `status` process builds them. The
// footprint script runs it beside the process itself, so the figures show
// what process start adds to the pass.
#include <benchmark/benchmark.h>

#include "probes/probe_thread.h"
#include "probes/registry.h"

namespace vantrel {
namespace {

void StatusPass(benchmark::State& state) {
  size_t observed = 0;
  for (auto _ : state) {
    ProbeList probes = build_probes();
    ProbeTickState tick;
    const auto pass = probe_tick(probes, tick);
    observed = pass.observations.size();
    benchmark::DoNotOptimize(observed);
  }
  state.counters["observations"] = static_cast<double>(observed);
}
BENCHMARK(StatusPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
