#!/usr/bin/env bash
# The Wayland tests of the window system on one real compositor, in a private network namespace.
# usage: wayland_session.sh kde|sway TESTS_PLATFORM
# Exits 77 (skipped) where the machine has no such compositor or no network namespaces.
set -u
stage=$1 tests=$2
here=$(cd "$(dirname "$0")" && pwd)
case $stage in
  kde)
    command -v kwin_wayland >/dev/null && command -v Xwayland >/dev/null && command -v kbuildsycoca5 >/dev/null ||
      { echo "no kwin_wayland, Xwayland or kbuildsycoca5: skipped"; exit 77; }
    # the tests type their keys through KWin's fake input, which it grants to named programs only
    session=("$here/../support/kde_session.sh" --trust "$(readlink -f "$tests")=org_kde_kwin_fake_input") ;;
  sway)
    command -v sway >/dev/null && command -v Xwayland >/dev/null && command -v wtype >/dev/null ||
      { echo "no sway, Xwayland or wtype: skipped"; exit 77; }
    session=("$here/../support/sway_session.sh" --no-bar) ;;
  *) echo "usage: wayland_session.sh kde|sway TESTS_PLATFORM" >&2; exit 2 ;;
esac
unshare -n true 2>/dev/null || { echo "no network namespaces here: skipped"; exit 77; }

log=$(mktemp "${TMPDIR:-/tmp}/vantrel-wayland-$stage.XXXXXX")
trap 'rm -f "$log"' EXIT
VANTREL_WAYLAND_STAGE=$stage unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  "${session[@]}" -- "$tests" --gtest_filter='WaylandStage.*' 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
# fails as well when the filter matched no test
((rc == 0)) && grep -q '^\[  PASSED  \] [1-9]' "$log"
