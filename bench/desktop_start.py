#!/usr/bin/env python3
"""Start of vantrel-agent to a painted widget, and the memory it then holds.

Runs the built program on a display of its own (Xvfb + openbox) in a fresh
HOME, waits until the widget window is mapped and its page has painted the
dot, and then sums the resident memory of the program and its web processes.
Each figure with and without WEBKIT_DISABLE_DMABUF_RENDERER=1.

usage: bench/desktop_start.py [path/to/vantrel-agent] [runs]
needs: xvfb, openbox, x11-utils, x11-apps (xwd), netpbm (xwdtopnm)
"""
import os, signal, subprocess, sys, tempfile, time

AGENT = sys.argv[1] if len(sys.argv) > 1 else "build-test/src/desktop/vantrel-agent"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DOT = (0x6D, 0x4A, 0xFF)  # the placeholder page's dot


def start_display(screen="1920x1080x24", number=None):
    """Xvfb on display `number` (by default the first free one) with openbox."""
    r, w = os.pipe()
    where = [":" + number] if number else []
    xvfb = subprocess.Popen(["Xvfb"] + where + ["-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    number = os.read(r, 16).decode().strip()
    os.close(r)
    env = dict(os.environ, DISPLAY=":" + number)
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                         capture_output=True, text=True).stdout:
            break
        time.sleep(0.05)
    return xvfb, wm, env


def widget_window(env):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"Vantrel widget"' in line:
            return line.split()[0]
    return None


def painted(env, window):
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    if "IsViewable" not in info:
        return False
    xwd = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True).stdout
    ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True).stdout
    # P6 header: magic, width, height, maxval, then RGB rows.
    fields, rest = ppm.split(maxsplit=4)[:4], ppm.split(maxsplit=4)[4]
    width = int(fields[1])
    x = y = None
    for line in info.splitlines():
        if "Absolute upper-left X" in line:
            x = int(line.split()[-1])
        if "Absolute upper-left Y" in line:
            y = int(line.split()[-1])
    size = 2 if int(fields[3]) > 255 else 1  # 16-bit samples: the high byte first
    at = ((y + 32) * width + (x + 32)) * 3 * size
    return tuple(rest[at + i * size] for i in range(3)) == DOT


def tree_rss_kib(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except (OSError, ValueError):
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def one_run(env):
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(home + "/run")
        run_env = dict(env, HOME=home, XDG_RUNTIME_DIR=home + "/run")
        began = time.monotonic()
        agent = subprocess.Popen([AGENT], env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = None
        while time.monotonic() - began < 30:
            window = window or widget_window(run_env)
            if window and painted(run_env, window):
                break
            time.sleep(0.01)
        ready = time.monotonic() - began
        time.sleep(2)
        rss = tree_rss_kib(agent.pid)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=20)
        return ready, rss


def main():
    xvfb, wm, env = start_display()
    try:
        for label, extra in (("default", {}), ("WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                               {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})):
            results = [one_run(dict(env, **extra)) for _ in range(RUNS)]
            ready = sorted(r for r, _ in results)
            rss = sorted(m for _, m in results)
            print(f"{label:34s} widget ready median {ready[len(ready) // 2] * 1000:6.0f} ms "
                  f"(min {ready[0] * 1000:.0f}, max {ready[-1] * 1000:.0f}); "
                  f"RSS with web processes median {rss[len(rss) // 2] / 1024:6.1f} MiB")
    finally:
        wm.terminate()
        xvfb.terminate()


if __name__ == "__main__":
    main()
