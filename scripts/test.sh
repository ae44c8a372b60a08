#!/usr/bin/env bash
# Installs what is missing, builds everything with the test settings (the
# built-in service URL on loopback) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_SERVICE_URL=http://127.0.0.1:47913 \
  -DVANTREL_ERROR_ENDPOINT=http://127.0.0.1:47913/api/v1/events \
  -DVANTREL_AGENT_UPDATE_URL=http://127.0.0.1:47913/agent/latest.json \
  -DVANTREL_DESKTOP_UPDATE_URL=http://127.0.0.1:47913/desktop/latest.json >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
