#!/usr/bin/env bash
# Fails on an include that runs upward. Layers, bottom up:
#   0 core (with core/records, core/encoding, core/update), platform/platform.h,
#     platform/linux, platform/fake
#   1 probes
#   2 capture
#   3 platform/wayland, platform/dbus, platform/ocr (what the desktop backends share)
#   4 platform/x11, platform/gnome, platform/kde, platform/wlroots (one desktop each: siblings,
#     none includes another)
#   5 platform/session (which desktop this is, and the call into its folder)
#   6 shell, app
#   7 programs: desktop, headless (neither includes the other)
# Headless links core and probes alone, so it includes nothing of capture,
# the desktop backends or the shell either.
set -euo pipefail
cd "$(dirname "$0")/../src"

layer_of() {
  case "$1" in
    core/*|platform/platform.h|platform/linux/*|platform/fake/*) echo 0 ;;
    probes/*) echo 1 ;;
    capture/*) echo 2 ;;
    platform/wayland/*|platform/dbus/*|platform/ocr/*) echo 3 ;;
    platform/x11/*|platform/gnome/*|platform/kde/*|platform/wlroots/*) echo 4 ;;
    platform/session/*) echo 5 ;;
    shell/*|app/*) echo 6 ;;
    desktop/*|headless/*) echo 7 ;;
    *) echo "" ;;
  esac
}

# The second part of a path: "gnome" of "platform/gnome/shell_client.h".
folder_of() { local rest=${1#*/}; echo "${rest%%/*}"; }

bad=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  [ -n "$from" ] || continue
  while IFS= read -r target; do
    to=$(layer_of "$target")
    [ -n "$to" ] || continue  # system, library and generated headers
    upward=0
    [ "$to" -gt "$from" ] && upward=1
    case "$file:$target" in
      headless/*:capture/*|headless/*:platform/x11/*|headless/*:platform/gnome/*|headless/*:platform/ocr/*|headless/*:platform/wlroots/*|headless/*:platform/kde/*|headless/*:platform/wayland/*|headless/*:platform/dbus/*|headless/*:platform/session/*|headless/*:shell/*|headless/*:app/*) upward=1 ;;
      headless/*:desktop/*|desktop/*:headless/*) upward=1 ;;
    esac
    if [ "$upward" -eq 1 ]; then
      echo "src/$file includes \"$target\", a layer above it" >&2
      bad=1
    elif [ "$from" -eq 4 ] && [ "$to" -eq 4 ] && [ "$(folder_of "$file")" != "$(folder_of "$target")" ]; then
      echo "src/$file includes \"$target\", another desktop's folder (platform/session/ chooses between them)" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then
  echo "include direction: core <- probes <- capture <- shell <- programs (docs/ARCHITECTURE.md)" >&2
  exit 1
fi
echo "include direction: every include points downward"
