#!/usr/bin/env bash
# Start-up time and resident memory of vantrel-agent-headless on a synthetic
# Claude Code tree: 1 000 transcripts of about 1 MB (1 GB in all), 10 of them
# live. Measures, in one run:
#   1. `status`: median wall time and max RSS over ROUNDS runs, beside
#      /bin/true (bare process start) and the probe pass alone in process
#      (bench_status_pass), and beside ccusage when CCUSAGE points to it;
#   2. `run` paired to a local service answering 200: RSS after RUN_SECS
#      while the 10 live transcripts grow;
#   3. `run` with 10 000 records waiting and the service answering 503:
#      RSS and peak over CAP_SECS (replay, upload attempts, saves).
# Usage: bench/headless_footprint.sh BUILD_DIR [WORK_DIR]
#   env: ROUNDS (10), RUN_SECS (180), CAP_SECS (150), CCUSAGE (path to the
#   ccusage command, optional), TREE (a tree made earlier, kept), KEEP_TREE=1
#   keeps WORK_DIR.
#   SERVICE_PORT (47913): the port of the build's service URL, which `run`
#   uses for any loopback server URL.
# Everything stays on 127.0.0.1 and under WORK_DIR, which is removed at the
# end. Run it in a network namespace of its own so the port is free:
#   unshare -n bash -c 'ip link set lo up; bench/headless_footprint.sh build-test'
# (ccusage is given --offline and needs no network).
set -euo pipefail

BUILD=$(realpath "${1:?build directory}")
WORK=${2:-$(mktemp -d /tmp/vantrel-footprint.XXXXXX)}
ROUNDS=${ROUNDS:-10}
RUN_SECS=${RUN_SECS:-180}
CAP_SECS=${CAP_SECS:-150}
SERVICE_PORT=${SERVICE_PORT:-47913}
AGENT="$BUILD/src/vantrel-agent-headless"
PASS="$BUILD/bench/bench_status_pass"
HERE=$(dirname "$(realpath "$0")")
mkdir -p "$WORK"
cleanup() {
  [[ -n "${AGENT_PID:-}" ]] && kill "$AGENT_PID" 2>/dev/null || true
  [[ -n "${SERVER_PID:-}" ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -n "${GROW_PID:-}" ]] && kill "$GROW_PID" 2>/dev/null || true
  [[ "${KEEP_TREE:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

TREE=${TREE:-$WORK/home}
echo "== making the tree under $TREE"
python3 "$HERE/footprint_tree.py" tree "$TREE"
du -sh "$TREE/.claude" | sed 's/^/   /'

echo "== status (median of $ROUNDS)"
python3 "$HERE/footprint_tree.py" time "$ROUNDS" /bin/true
HOME="$TREE" python3 "$HERE/footprint_tree.py" time "$ROUNDS" "$AGENT" status
if [[ -x "$PASS" ]]; then
  HOME="$TREE" "$PASS" --benchmark_repetitions="$ROUNDS" --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E "StatusPass_(median|mean)" | sed 's/^/   /'
fi
if [[ -n "${CCUSAGE:-}" ]]; then
  echo "== ccusage (same tree; HOME and CLAUDE_CONFIG_DIR point there)"
  HOME="$TREE" CLAUDE_CONFIG_DIR="$TREE/.claude" python3 "$HERE/footprint_tree.py" time 3 "$CCUSAGE" daily --offline
fi

# A local service for `run`: every route answers with the given status.
start_service() {
  python3 "$HERE/footprint_tree.py" serve "$1" "$SERVICE_PORT" "$WORK/port" &
  SERVER_PID=$!
  for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
  PORT=$(cat "$WORK/port")
}
stop_service() { kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; rm -f "$WORK/port"; }
pair_home() {  # pair_home HOME
  local data="$1/Library/Application Support/vantrel"
  mkdir -p "$data"
  printf '{"server_url":"http://127.0.0.1:%s","device_token":"bench-token","tracking":true,"screenshots":false,%s}' \
    "$PORT" '"ocr":false,"privacy_v2":true,"listener_key":"","autostart":false,"widget_pos":null,"pause":null,"confirm_pending":false,"extension_prompted":false,"auto_update":false' \
    > "$data/config.json"
}
watch_rss() {  # watch_rss PID SECONDS LABEL
  python3 "$HERE/footprint_tree.py" watch "$1" "$2" "$3"
}

echo "== run, 10 live transcripts, ${RUN_SECS}s"
start_service 200
pair_home "$TREE"
python3 "$HERE/footprint_tree.py" grow "$TREE" &
GROW_PID=$!
HOME="$TREE" VANTREL_NO_AUTO_UPDATE=1 "$AGENT" run 2>/dev/null &
AGENT_PID=$!
watch_rss "$AGENT_PID" "$RUN_SECS" run
kill -TERM "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true; AGENT_PID=
kill "$GROW_PID"; wait "$GROW_PID" 2>/dev/null || true; GROW_PID=
stop_service

echo "== run at the cap: 10 000 records waiting, service answering 503, ${CAP_SECS}s"
CAP_HOME="$WORK/cap-home"
mkdir -p "$CAP_HOME"
start_service 503
pair_home "$CAP_HOME"
python3 "$HERE/footprint_tree.py" spill "$CAP_HOME/Library/Application Support/vantrel/pending-upload.json" 10000
HOME="$CAP_HOME" VANTREL_NO_AUTO_UPDATE=1 "$AGENT" run 2>/dev/null &
AGENT_PID=$!
watch_rss "$AGENT_PID" "$CAP_SECS" cap
kill -TERM "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true; AGENT_PID=
stop_service
