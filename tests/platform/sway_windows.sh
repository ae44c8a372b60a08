#!/usr/bin/env bash
# The sway tests of the window system and the capture set-up, in a private network namespace: one
# headless sway 1.7 session (tests/support/sway_session.sh) without a bar.
# usage: sway_windows.sh TESTS_PLATFORM
# Exits 77 (skipped) where the machine has no sway, foot or network namespaces.
set -u
tests=$1
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../support/sway_session.sh
command -v sway >/dev/null && command -v foot >/dev/null || { echo "no sway or foot: skipped"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespaces here: skipped"; exit 77; }
log=$(mktemp "${TMPDIR:-/tmp}/vantrel-sway-windows.XXXXXX")
trap 'rm -f "$log"' EXIT
VANTREL_SWAY_WINDOWS=1 unshare -n sh -c 'ip link set lo up && exec "$0" --no-bar -- "$1" --gtest_filter="SwayWindows.*"' \
  "$session" "$tests" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
# Fails as well when the filter matched no test.
((rc == 0)) && grep -q '^\[  PASSED  \] [1-9]' "$log"
