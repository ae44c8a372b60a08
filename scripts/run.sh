#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts one.
# Usage: scripts/run.sh [headless arguments...]   (default: version)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build
if [ $# -eq 0 ]; then set -- version; fi
exec build/src/vantrel-agent-headless "$@"
