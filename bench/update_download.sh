#!/usr/bin/env bash
# Peak resident memory of `vantrel-agent-headless update` while it downloads
# an update, against a local manifest server:
#   1. an endless body (the server never stops sending; the 256 MiB download
#      cap must end it),
#   2. a signed build of SIZE_MIB MiB (signed with the test key of
#      tests/data/minisign), which is installed.
# The program runs as a copy in a temporary folder, so the build's own
# executable is never replaced. The build must carry the test updater key
# (scripts/test.sh configures it so).
# Usage: bench/update_download.sh BUILD_DIR     env: SIZE_MIB (128)
set -euo pipefail

BUILD=$(realpath "${1:?build directory}")
SIZE_MIB=${SIZE_MIB:-128}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d /tmp/vantrel-update-bench.XXXXXX)
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/home" "$WORK/bin"
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$WORK/build"
minisign -S -q -s "$ROOT/tests/data/minisign/test.key" -m "$WORK/build" -t bench </dev/null >/dev/null
signature=$(base64 -w0 "$WORK/build.minisig")

cat >"$WORK/server.py" <<'EOF'
import http.server, json, sys
work, signature = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        base = "http://127.0.0.1:%d" % self.server.server_port
        if self.path.startswith("/manifest/"):
            target = self.path[len("/manifest/"):]
            body = json.dumps({"version": "99.0.0", "platforms": {
                key: {"url": base + "/" + target, "signature": signature}
                for key in ("linux-x86_64", "linux-aarch64")}}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"x" * (1 << 20)
            chunk = b"%x\r\n" % len(block) + block + b"\r\n"
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif self.path == "/build":
            with open(work + "/build", "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
EOF
python3 "$WORK/server.py" "$WORK" "$signature" >"$WORK/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
port=$(cat "$WORK/port")

# /usr/bin/time writes into the program's standard error file.
run_case() {
  local what=$1 target=$2
  cp "$BUILD/src/vantrel-agent-headless" "$WORK/bin/vantrel-agent-headless"
  HOME="$WORK/home" VANTREL_UPDATE_URL="http://127.0.0.1:$port/manifest/$target" \
    /usr/bin/time -o "$WORK/rss" -f '%M' "$WORK/bin/vantrel-agent-headless" update >"$WORK/out" 2>"$WORK/err" || true
  local said
  said=$(cat "$WORK/out" "$WORK/err" | head -n2 | tr '\n' ' ')
  printf '%-24s peak RSS %7.1f MiB   %s\n' "$what" "$(echo "$(tail -n1 "$WORK/rss") / 1024" | bc -l)" "$said"
}

run_case "endless body" endless
run_case "signed ${SIZE_MIB} MiB build" build
