#!/usr/bin/env bash
# CPU and memory of vantrel-agent while it tracks: paired to a loopback
# stand-in service, on its own Xvfb display with openbox, a window in front
# and synthetic pointer input every few seconds so that every tick is active.
# Samples utime+stime (/proc/<pid>/stat) and VmRSS (/proc/<pid>/status) once
# a minute and prints one line per minute and a summary. Not part of CI.
#
#   scripts/measure/sampler_cpu_rss.sh AGENT_BINARY PORT [--ocr] [--screenshots] [--minutes N]
#
# AGENT_BINARY must be built with its built-in service URL on
# http://127.0.0.1:PORT (a loopback server URL maps to the built-in one).
# Use a port of its own so that the test suite's stand-in port stays free.
set -euo pipefail

agent=${1:?agent binary}
port=${2:?port of the built-in service URL}
shift 2
ocr=false
screenshots=false
minutes=10
while [ $# -gt 0 ]; do
  case "$1" in
    --ocr) ocr=true ;;
    --screenshots) screenshots=true ;;
    --minutes) minutes=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The display, its window manager and a window with some text in front.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
xmessage -geometry 900x500+100+100 -title "measurement notes" \
  "The quick brown fox jumps over the lazy dog. Build 42 finished in 3.2 seconds; 117 tests passed." &
pids+=($!)
sleep 1
xdotool search --name "measurement notes" windowactivate 2>/dev/null || true

# The stand-in service: accepts every upload and heartbeat.
python3 - "$port" >"$work/service.log" 2>&1 <<'EOF' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def reply(self):
        n = int(self.headers.get("content-length") or 0)
        if n: self.rfile.read(n)
        body = b'{"commands":[]}' if self.path.startswith("/api/desktop/heartbeat") else b"{}"
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = reply
    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
pids+=($!)
sleep 0.5

# A paired, tracking home.
home="$work/home"
mkdir -p "$home/Library/Application Support/vantrel"
cat >"$home/Library/Application Support/vantrel/config.json" <<EOF
{
  "server_url": "http://127.0.0.1:$port",
  "device_token": "vant_measurement",
  "tracking": true,
  "screenshots": $screenshots,
  "ocr": $ocr
}
EOF

HOME="$home" OMP_THREAD_LIMIT=1 "$agent" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

# Input every 4 seconds keeps the ticks active.
( while sleep 4; do
    xdotool mousemove_relative -- 1 1 2>/dev/null || true
    xdotool mousemove_relative -- -1 -1 2>/dev/null || true
  done ) &
pids+=($!)

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status"; }

echo "agent pid $agent_pid on $DISPLAY, ocr=$ocr screenshots=$screenshots, $minutes min, CLK_TCK=$tck"
sleep 5  # start-up left out of the figures
start_ticks=$(cpu_ticks)
prev=$start_ticks
printf '%-6s %-12s %-12s %-10s %s\n' minute cpu_ticks cpu_pct rss_kib loadavg
printf '%-6s %-12s %-12s %-10s %s\n' 0 "$start_ticks" - "$(rss_kib)" "$(cut -d' ' -f1-3 /proc/loadavg)"
for m in $(seq "$minutes"); do
  sleep 60
  now=$(cpu_ticks)
  pct=$(awk -v d=$((now - prev)) -v t="$tck" 'BEGIN { printf "%.3f", d / t / 60 * 100 }')
  printf '%-6s %-12s %-12s %-10s %s\n' "$m" "$now" "$pct" "$(rss_kib)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  prev=$now
done
total=$(awk -v d=$((prev - start_ticks)) -v t="$tck" -v m="$minutes" 'BEGIN { printf "%.3f", d / t / (60 * m) * 100 }')
echo "mean cpu over $minutes min: $total % of one core"
echo "ingest requests: $(grep -c 'POST /api/ingest' "$work/service.log" || true)"
grep -E 'failed|panic' "$work/agent.log" | tail -5 || true
