#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts one.
# Usage: scripts/run.sh                      the desktop program (needs an X11 session)
#        scripts/run.sh headless [args...]   the headless program (default: version)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF >/dev/null
if [ "${1:-}" = headless ]; then
  shift
  cmake --build build --target vantrel-agent-headless
  if [ $# -eq 0 ]; then set -- version; fi
  exec build/src/vantrel-agent-headless "$@"
fi
if [ $# -gt 0 ]; then
  echo "usage: scripts/run.sh | scripts/run.sh headless [arguments...]" >&2
  exit 2
fi
cmake --build build --target vantrel-agent
exec build/src/desktop/vantrel-agent
