#!/usr/bin/env bash
# Installs what is missing, builds everything with the test settings (the
# built-in service URL on loopback) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check_layers.sh
build=build-test
# The built-in service of the test build: the stand-in service's fixed port
# (VANTREL_TEST_PORT picks another, for two test runs side by side).
port="${VANTREL_TEST_PORT:-47913}"
service="http://127.0.0.1:$port"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_TEST_PORT="$port" \
  -DVANTREL_SERVICE_URL="$service" \
  -DVANTREL_ERROR_ENDPOINT="$service/api/v1/events" \
  -DVANTREL_AGENT_UPDATE_URL="$service/agent/latest.json" \
  -DVANTREL_DESKTOP_UPDATE_URL="$service/desktop/latest.json" \
  -DVANTREL_UPDATE_PUBKEY="$(base64 -w0 tests/data/minisign/test.pub)" \
  -DVANTREL_WERROR=ON >/dev/null
cmake --build "$build"

# nproc obeys OMP_THREAD_LIMIT: count the cores before it is set.
jobs=$(nproc)
# Tesseract's thread pool: one thread reads as fast and takes a third of the CPU.
export OMP_THREAD_LIMIT=1
# Without a display, a virtual one with a small window manager (the active
# window is the window manager's to name).
if [ -z "${DISPLAY:-}" ]; then
  xdir=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp 3>"$xdir/display" 2>"$xdir/xvfb.log" &
  xvfb_pid=$!
  trap 'kill "${wm_pid:-}" "$xvfb_pid" 2>/dev/null || true; rm -rf "$xdir"' EXIT
  for _ in $(seq 100); do [ "$(wc -l <"$xdir/display")" -ge 1 ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$xdir/display")"
  openbox >"$xdir/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The fuzz targets keep building and run side by side, 20 s each, on their
# seeds (among them the inputs that found earlier faults).
scripts/fuzz.sh 20
