#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz) and runs each for a while,
# several at once:
#   scripts/fuzz.sh [seconds per target, default 300] [target names...]
# New inputs go to build-fuzz/corpus/<name>, crashes to build-fuzz/crashes/<name>;
# the committed seeds in fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
build=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_DESKTOP=OFF \
  -DVANTREL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${VANTREL_BUILD_JOBS:-3}" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
# The targets run side by side, one a core (VANTREL_FUZZ_JOBS), each for its
# whole time: a failure shows in its log and its crash input.
# (nproc counts what OMP_THREAD_LIMIT allows: the test command sets it to 1.)
jobs=${VANTREL_FUZZ_JOBS:-$(env -u OMP_THREAD_LIMIT -u OMP_NUM_THREADS nproc)}
run_target() {
  local name=$1
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/crashes/$name/" "$build/corpus/$name" "fuzz/corpus/$name" \
      >"$build/fuzz_$name.log" 2>&1; then
    echo "fuzz_$name: ${seconds}s clean"
  else
    echo "fuzz_$name FAILED: see $build/fuzz_$name.log and $build/crashes/$name/"
    tail -n 30 "$build/fuzz_$name.log"
    return 1
  fi
}
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
