// The main() of a benchmark that needs an X display: without one it says so
// and exits 0; with one it keeps a `Scene` alive while the benchmarks run.
#pragma once

#include <cstdio>

#include <benchmark/benchmark.h>

#include "platform/test_x11_window.h"

namespace vantrel::bench {

// `scene` points at the live Scene while the benchmarks run.
template <class Scene>
int run_with_scene(int argc, char** argv, const char* program, const char* needs, Scene*& scene) {
  if (!testing::has_display()) {
    std::fprintf(stderr, "%s: needs DISPLAY (%s)\n", program, needs);
    return 0;
  }
  Scene s;
  scene = &s;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  scene = nullptr;
  return 0;
}

}  // namespace vantrel::bench
