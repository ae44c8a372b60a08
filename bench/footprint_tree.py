#!/usr/bin/env python3
"""Helpers of headless_footprint.sh.

  tree DIR                 1 000 Claude Code transcripts (~1 MB each), 10 live
  time N CMD...            median wall time and max RSS of N runs of CMD
  serve STATUS PORT FILE   a 127.0.0.1:PORT service answering STATUS on every route
  grow DIR                 appends a line to each live transcript every 5 s
  watch PID SECS LABEL     samples the resident memory of PID for SECS
  spill FILE N             a pending-upload file with N AI-session records
"""
import http.server
import json
import os
import statistics
import sys
import threading
import time

PROJECTS = 100
PER_PROJECT = 10
LIVE = 10
FILE_BYTES = 1_000_000
OLD = time.time() - 3 * 86400


def live_files(root):
    return [os.path.join(root, ".claude", "projects", f"-home-dev-proj{p:03d}", f"live-{p:03d}.jsonl")
            for p in range(LIVE)]


def line(session, project, n, stamp):
    text = "x" * 300
    return json.dumps({
        "parentUuid": None, "isSidechain": False, "userType": "external",
        "cwd": f"/home/dev/proj{project:03d}", "sessionId": session, "version": "1.0.0",
        "type": "assistant", "timestamp": stamp,
        "requestId": f"req_{session}_{n}",
        "message": {"id": f"msg_{session}_{n}", "type": "message", "role": "assistant",
                    "model": "claude-sonnet-4-20250514",
                    "content": [{"type": "text", "text": text}],
                    "usage": {"input_tokens": 12, "output_tokens": 340,
                              "cache_creation_input_tokens": 1000, "cache_read_input_tokens": 20000}},
    }, separators=(",", ":")) + "\n"


def make_tree(root):
    mark = os.path.join(root, ".made")
    if os.path.exists(mark):
        for path in live_files(root):
            os.utime(path)
        return
    live = set(live_files(root))
    for p in range(PROJECTS):
        folder = os.path.join(root, ".claude", "projects", f"-home-dev-proj{p:03d}")
        os.makedirs(folder, exist_ok=True)
        for i in range(PER_PROJECT):
            name = f"live-{p:03d}.jsonl" if (i == 0 and p < LIVE) else f"sess-{p:03d}-{i:02d}.jsonl"
            path = os.path.join(folder, name)
            session = f"{p:03d}{i:02d}"
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(OLD if path not in live else time.time()))
            parts, size, n = [], 0, 0
            while size < FILE_BYTES:
                text = line(session, p, n, stamp)
                parts.append(text)
                size += len(text)
                n += 1
            with open(path, "w") as f:
                f.write("".join(parts))
            if path not in live:
                os.utime(path, (OLD, OLD))
    open(mark, "w").close()


def rusage_run(cmd):
    # The peak RSS comes from /usr/bin/time: a child forked from this
    # interpreter would count the interpreter's pages until its exec.
    report = f"/tmp/footprint-time.{os.getpid()}"
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", report] + cmd)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    with open(report) as f:
        maxrss = int(f.read().split()[-1]) / 1024.0
    os.unlink(report)
    return wall, maxrss, status


def time_runs(n, cmd):
    walls, rss = [], []
    for _ in range(n):
        wall, maxrss, status = rusage_run(cmd)
        walls.append(wall * 1000)
        rss.append(maxrss)
    name = " ".join(os.path.basename(cmd[0]) if i == 0 else c for i, c in enumerate(cmd))
    print(f"   {name:40s} wall median {statistics.median(walls):8.1f} ms (min {min(walls):.1f})"
          f"   max RSS median {statistics.median(rss):6.1f} MB   exit {os.waitstatus_to_exitcode(status)}")


def stand_in_server(status, port):
    """A 127.0.0.1:PORT service answering STATUS and {} on every route (not yet serving)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            body = b"{}"
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = do_PUT = answer

        def log_message(self, *args):
            pass

    return http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)


def serve(status, port, port_file):
    server = stand_in_server(status, port)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def grow(root):
    n = 100000
    while True:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        for p, path in enumerate(live_files(root)):
            with open(path, "a") as f:
                f.write(line(f"live{p}", p, n, stamp))
        n += 1
        time.sleep(5)


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            key, _, value = row.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) / 1024.0
    return fields


def watch(pid, secs, label):
    pid, secs = int(pid), float(secs)
    end = time.time() + secs
    samples = []
    while time.time() < end:
        try:
            samples.append(memory(pid))
        except FileNotFoundError:
            print(f"   {label}: process ended early")
            return
        time.sleep(2)
    last = samples[-1]
    later = samples[len(samples) // 2:]
    print(f"   {label}: RSS at end {last['VmRSS']:.1f} MB (anon {last['RssAnon']:.1f}, file {last['RssFile']:.1f})"
          f"   max sampled {max(s['VmRSS'] for s in samples):.1f} MB   peak (VmHWM) {last['VmHWM']:.1f} MB"
          f"   second half min/max {min(s['VmRSS'] for s in later):.1f}/{max(s['VmRSS'] for s in later):.1f} MB")


def spill(path, n):
    n = int(n)
    records = []
    for i in range(n):
        records.append({
            "tool": "claude-code",
            "start": "2026-12-15T08:00:00.000+00:00", "end": "2026-12-15T09:30:00.000+00:00",
            "workingSec": 3000 + i, "waitingSec": 1200, "stalledSec": 0, "source": "transcript",
            "externalId": f"{i:08d}-7c1e-4d5a-9f00-5b2c8e1d{i:04d}",
            "projectPath": f"/home/dev/projects/customer-portal-{i % 50:02d}/services/billing",
            "model": "claude-sonnet-4-20250514", "tokens": 1234567 + i, "costUsd": 1.25 + i / 1000,
            "title": "Refactor the invoice export so large customers get paged results " * 4,
        })
    text = json.dumps({"segments": [], "ai_sessions": records}, separators=(",", ":"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    own = sum(sum(len(v) for v in r.values() if isinstance(v, str)) + 13 * 8 for r in records)
    print(f"   spill: {n} records, {len(text) / 1e6:.1f} MB of text, about {own / 1e6:.1f} MB of field data")


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "tree":
        make_tree(args[0])
    elif what == "time":
        time_runs(int(args[0]), args[1:])
    elif what == "serve":
        serve(int(args[0]), int(args[1]), args[2])
    elif what == "grow":
        grow(args[0])
    elif what == "watch":
        watch(*args)
    elif what == "spill":
        spill(*args)


if __name__ == "__main__":
    main()
