#!/usr/bin/env bash
# The GNOME Wayland tests of the window system and the capture set-up, in a private network namespace:
# one GNOME Shell session without the program's extension (the set-up installs it for the user), then
# the next log-in with the same HOME, where the shell loads it, then one with the extension's other
# form in its place (as after an upgrade of GNOME), then one where its code is broken.
# usage: gnome_wayland.sh TESTS_PLATFORM EXTENSION_FORMS (the build's gnome-shell-extension folder)
# Exits 77 (skipped) where the machine has no GNOME Shell or no network namespaces.
set -u
tests=$1
forms=$2
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../support/gnome_session.sh
probe=$here/../support/gnome_probe.py
command -v gnome-shell >/dev/null && command -v foot >/dev/null || { echo "no gnome-shell or foot: skipped"; exit 77; }
unshare -n true 2>/dev/null || { echo "no network namespaces here: skipped"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-gnome-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
log=$home/stage.log
stage() { # NAME FILTER: fails as well when the filter matched no test
  HOME=$home VANTREL_GNOME_STAGE=$1 VANTREL_GNOME_PROBE=$probe unshare -n sh -c \
    'ip link set lo up && exec "$0" --no-appindicator --home "$HOME" -- "$1" --gtest_filter="$2"' \
    "$session" "$tests" "$2" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  ((rc == 0)) && grep -q '^\[  PASSED  \] [1-9]' "$log"
}
stage without 'GnomeWithoutExtension.*' || exit 1
stage with 'GnomeWithExtension.*' || exit 1
ext=$home/.local/share/gnome-shell/extensions/vantrel-agent@vantrel.example
cp "$forms/modules/vantrel-agent@vantrel.example/"* "$ext/"
stage outdated 'GnomeOutdatedExtension.*' || exit 1
echo 'this is not JavaScript (' >"$home/.local/share/gnome-shell/extensions/vantrel-agent@vantrel.example/extension.js"
stage broken 'GnomeBrokenExtension.*' || exit 1
