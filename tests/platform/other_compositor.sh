#!/usr/bin/env bash
# The session's kind and idle time on compositors that are neither KWin, sway nor GNOME's, in a private
# network namespace, with a session bus of their own: cage 0.1.4 (headless, software rendering; it offers
# org_kde_kwin_idle and screencopy, no window list, no layer shell) or weston 10 (on an Xvfb of its own,
# which gives it a seat; no idle protocol). As root each runs as uid 1000 in a user namespace, as sway does
# in tests/support/sway_session.sh.
# usage: other_compositor.sh cage|weston TESTS_PLATFORM
# Exits 77 (skipped) where the machine has no such compositor or no network namespaces.
set -u
stage=$1 tests=$(readlink -f "$2")
case $stage in
  cage) need=(cage) ;;
  weston) need=(weston Xvfb) ;;
  *) echo "usage: other_compositor.sh cage|weston TESTS_PLATFORM" >&2; exit 2 ;;
esac
for tool in "${need[@]}" dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
if [[ -z ${VANTREL_OTHER_COMPOSITOR_NS:-} ]]; then
  unshare -n true 2>/dev/null || { echo "no network namespaces here: skipped"; exit 77; }
  VANTREL_OTHER_COMPOSITOR_NS=1 exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi

. "$(dirname "$0")/../support/session_common.sh"
session_folders "vantrel-$stage" ""
session_buses
session_x11_socket_folder
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY SWAYSOCK XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION
export XDG_SESSION_TYPE=wayland VANTREL_WAYLAND_STAGE=$stage
AS_USER=()
(($(id -u) == 0)) && AS_USER=(unshare --user --map-user=1000 --map-group=1000)
log=$BASE/log/tests.log
filter=--gtest_filter='OtherCompositor.*'

case $stage in
  cage)
    # cage's one client waits while the tests connect from outside, as the machine's user (a bus user of its
    # own inside the user namespace would not be the bus's)
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
      "${AS_USER[@]}" cage -- sleep 600 >"$BASE/log/cage.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 200); do socket=$(cd "$RUN" && ls wayland-[0-9] 2>/dev/null | head -n1); [[ -n $socket ]] && break; sleep 0.1; done
    [[ -n $socket ]] || { echo "cage did not start; its log:" >&2; tail "$BASE/log/cage.log" >&2; exit 1; }
    wait_socket "$RUN/$socket" 5
    WAYLAND_DISPLAY=$socket "$tests" "$filter" >"$log" 2>&1
    rc=$?
    # cage ends with its client (it aborts on SIGTERM)
    cage_pid=${PIDS[-1]}
    kill $(ps -o pid= --ppid "$cage_pid") 2>/dev/null
    for _ in $(seq 50); do kill -0 "$cage_pid" 2>/dev/null || break; sleep 0.1; done ;;
  weston)
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$BASE/display" 2>"$BASE/log/xvfb.log" &
    PIDS+=($!)
    for _ in $(seq 100); do [[ -s $BASE/display ]] && break; sleep 0.05; done
    [[ -s $BASE/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
    DISPLAY=:$(cat "$BASE/display") "${AS_USER[@]}" weston --backend=x11-backend.so --use-pixman \
      --socket=wayland-weston >"$BASE/log/weston.log" 2>&1 &
    PIDS+=($!)
    wait_socket "$RUN/wayland-weston" 20 || { echo "weston did not start; its log:" >&2; tail "$BASE/log/weston.log" >&2; exit 1; }
    WAYLAND_DISPLAY=wayland-weston "$tests" "$filter" >"$log" 2>&1
    rc=$? ;;
esac
cat "$log"
# fails as well when the filter matched no test
((rc == 0)) && grep -q '^\[  PASSED  \] [1-9]' "$log"
