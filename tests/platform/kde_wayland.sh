#!/usr/bin/env bash
# The KDE Plasma Wayland tests of the window system and the capture set-up, in one headless
# kwin_wayland session with XWayland (tests/support/kde_session.sh) of their own: a private network
# namespace, and a mount namespace with its own /tmp/.X11-unix (XWayland refuses a shared one whose
# sticky bit another program's server dropped).
# usage: kde_wayland.sh TESTS_PLATFORM
# Exits 77 (skipped) where the machine has no kwin_wayland or no namespaces.
set -u
tests=$1
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../support/kde_session.sh
command -v kwin_wayland >/dev/null && command -v Xwayland >/dev/null || { echo "no kwin_wayland or Xwayland: skipped"; exit 77; }
unshare -n -m true 2>/dev/null || { echo "no network or mount namespaces here: skipped"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-kde-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
log=$home/run.log
HOME=$home VANTREL_KDE_SESSION=1 unshare -n -m sh -c \
  'mount --make-rprivate / && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
   ip link set lo up && exec "$0" --home "$HOME" -- "$1" --gtest_filter="Kde.*"' \
  "$session" "$tests" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
((rc == 0)) && grep -q '^\[  PASSED  \] [1-9]' "$log"
