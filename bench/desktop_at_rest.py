#!/usr/bin/python3
"""What vantrel-agent costs at rest: CPU, memory and start-up of the whole
process tree (the program and every WebKit process), against a bare
WebKitGTK window showing a still page.

Runs in a private network namespace (so the stand-in service on the build's
built-in port and the program's listener collide with nothing), on a display
of its own (Xvfb + openbox), each program in a fresh HOME. For each renderer
(default, WEBKIT_DISABLE_DMABUF_RENDERER=1) it measures, each over SECONDS
after start-up has settled:

  dot, tracking      paired, tracking, only the 64 x 64 dot showing
  bar, live wave     the dot clicked open: the bar with its breathing wave bar
  panel, home        the bar's toggle clicked: the panel on its home page
  dot, signed out    the service refuses the device token: the dot with its amber ring
  bare WebKitGTK     bench/bare_webkit_window, a still page

CPU is utime + stime from /proc of the program and all its children, in % of
one core, with the load average beside it (the machine may be shared). The
widget's pixels are sampled over one period of the animation that shows: the
number of distinct images proves the animation is still drawn.

usage: bench/desktop_at_rest.py [build-dir] [SECONDS]
       (VANTREL_BENCH_DISPLAY=N: Xvfb on display :N instead of the first free one)
needs: xvfb, openbox, xdotool, python3-gi (Gdk 3), util-linux (unshare), iproute2
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_start  # noqa: E402  the display
import footprint_tree  # noqa: E402  the stand-in service

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-test"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
AGENT = os.path.join(BUILD, "src/desktop/vantrel-agent")
FLOOR = os.path.join(BUILD, "bench/bare_webkit_window")
SETTLE = 10.0  # after the first paint, before a measurement starts
HZ = os.sysconf("SC_CLK_TCK")
RENDERERS = (("default renderer", {}), ("WEBKIT_DISABLE_DMABUF_RENDERER=1", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}))


# ---- the private network and the display ----

def enter_private_network():
    """Re-runs this script in a new user + network namespace with its own loopback."""
    if os.environ.get("VANTREL_BENCH_PRIVATE_NET") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, VANTREL_BENCH_PRIVATE_NET="1")
    os.execvpe("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def start_display():
    xvfb, wm, env = desktop_start.start_display("2560x1600x24", os.environ.get("VANTREL_BENCH_DISPLAY"))
    os.environ["DISPLAY"] = env["DISPLAY"]
    return xvfb, wm, env


class Screen:
    """Reads window images straight from the X server."""

    def __init__(self):
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        self.gdk = Gdk
        for _ in range(100):  # the server may still be setting up its screen
            self.display = Gdk.Display.open(os.environ["DISPLAY"])
            if self.display:
                break
            time.sleep(0.1)
        self.root = self.display.get_default_screen().get_root_window()

    def image(self, x, y, w, h):
        pixbuf = self.gdk.pixbuf_get_from_window(self.root, x, y, w, h)
        return pixbuf.get_pixels() if pixbuf else b""

    def save(self, box, name):
        """With VANTREL_BENCH_SHOTS=DIR, a PNG of box for a person to look at."""
        folder = os.environ.get("VANTREL_BENCH_SHOTS")
        if folder:
            self.gdk.pixbuf_get_from_window(self.root, *box).savev(os.path.join(folder, name + ".png"), "png", [], [])

    def distinct_images(self, box, seconds):
        """Distinct images of box (x, y, w, h) sampled as fast as the server answers."""
        seen, n = set(), 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            seen.add(hashlib.sha1(self.image(*box)).digest())
            n += 1
            time.sleep(0.004)
        return len(seen), n


def window_geometry(env, title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f'"{title}"' in line:
            info = subprocess.run(["xwininfo", "-id", line.split()[0]], env=env, capture_output=True, text=True).stdout
            if "IsViewable" not in info:
                return None
            field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))
            return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))
    return None


def painted(screen, geometry):
    """The dot's white icon is drawn at the window's centre."""
    x, y, w, h = geometry
    pixels = screen.image(x + 28, y + 28, 8, 8)
    return any(pixels[i] > 200 and pixels[i + 1] > 200 and pixels[i + 2] > 200 for i in range(0, len(pixels) - 2, 3))


# ---- the process tree ----

def tree(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def cpu_ticks(pids):
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return ticks


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for row in f:
                    if row.startswith("Rss:"):
                        rss += int(row.split()[1])
                    elif row.startswith("Pss:"):
                        pss += int(row.split()[1])
        except OSError:
            pass
    return rss, pss


def measure_cpu(root, seconds, xvfb_pid):
    """% of one core of the tree (the root alone, its children) and of the X server."""
    before, x_before = cpu_ticks(tree(root)), cpu_ticks([xvfb_pid])
    load = os.getloadavg()[0]
    began = time.monotonic()
    time.sleep(seconds)
    after, x_after = cpu_ticks(tree(root)), cpu_ticks([xvfb_pid])
    elapsed = time.monotonic() - began
    pct = lambda ticks: 100.0 * ticks / HZ / elapsed
    used = {pid: t - before.get(pid, 0) for pid, t in after.items()}
    main = used.get(root, 0)
    return {"total": pct(sum(used.values())), "main": pct(main), "children": pct(sum(used.values()) - main),
            "x": pct(x_after.get(xvfb_pid, 0) - x_before.get(xvfb_pid, 0)),
            "load": (load + os.getloadavg()[0]) / 2}


# ---- the stand-in service ----

def built_in_port():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for row in f:
            if row.startswith("VANTREL_SERVICE_URL:"):
                return int(row.rsplit(":", 1)[1])
    raise SystemExit("no VANTREL_SERVICE_URL in the build's CMakeCache.txt: configure it as scripts/test.sh does")


def serve(port, status):
    server = footprint_tree.stand_in_server(status, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop(server):
    server.shutdown()
    server.server_close()


# ---- one program ----

class Run:
    def __init__(self, cmd, title, env, home=None):
        self.home = tempfile.TemporaryDirectory()
        os.makedirs(self.home.name + "/run", mode=0o700)
        if home:
            home(self.home.name)
        run_env = dict(env, HOME=self.home.name, XDG_RUNTIME_DIR=self.home.name + "/run", VANTREL_LISTENER_PORT="0")
        self.title, self.env = title, run_env
        self.began = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_painted(self, screen):
        while time.monotonic() - self.began < 60:
            geometry = window_geometry(self.env, self.title)
            if geometry and painted(screen, geometry):
                return time.monotonic() - self.began
            time.sleep(0.01)
        raise SystemExit(f"{self.title}: nothing painted within 60 s")

    def geometry(self):
        return window_geometry(self.env, self.title)

    def wait_width(self, width, limit=10):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            g = self.geometry()
            if g and g[2] == width:
                return g
            time.sleep(0.05)
        raise SystemExit(f"{self.title}: the window did not become {width} px wide (it is {self.geometry()})")

    def pointer(self, x, y, click=False):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)] + (["click", "1"] if click else []), env=self.env)

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.home.cleanup()


def write_config(port, token):
    def write(home):
        folder = os.path.join(home, "Library/Application Support/vantrel")
        os.makedirs(folder)
        config = {"server_url": f"http://127.0.0.1:{port}", "device_token": token, "tracking": True,
                  "screenshots": False, "ocr": False, "listener_key": "", "autostart": False, "auto_update": False}
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
    return write


def report(label, cpu, frames=None):
    drawn = f"   {frames[0]:3d} distinct images in {frames[2]:.1f} s" if frames else ""
    print(f"  {label:18s} {cpu['total']:6.2f} % (main {cpu['main']:5.2f}, web processes {cpu['children']:5.2f})"
          f"   load {cpu['load']:5.1f}   Xvfb {cpu['x']:5.2f} %{drawn}", flush=True)


def paired_run(screen, env, xvfb_pid, port):
    """Start-up, memory and the dot, the bar and the panel of one paired program."""
    run = Run([AGENT], "Vantrel widget", env, write_config(port, "vant_bench_token"))
    try:
        ready = run.wait_painted(screen)
        time.sleep(SETTLE)
        x, y, w, h = run.geometry()
        memory = memory_kib(tree(run.proc.pid))
        screen.save((x, y, w, h), "dot")
        dot = screen.distinct_images((x, y, w, h), 2.8)
        report("dot, tracking", measure_cpu(run.proc.pid, SECONDS, xvfb_pid), dot + (2.8,))

        # The bar: the dot clicked, the pointer kept over the bar so it stays.
        run.pointer(x + w // 2, y + h // 2, click=True)
        x, y, w, h = run.wait_width(457)
        run.pointer(x + 100, y + 40)
        time.sleep(SETTLE)
        wave = (x + 8 + 18 + 28 + 16 + 108 + 14, y + 8 + 19, 92, 26)  # the wave's box inside the bar
        screen.save((x, y, w, h), "bar")
        bar = screen.distinct_images(wave, 1.6)
        report("bar, live wave", measure_cpu(run.proc.pid, SECONDS, xvfb_pid), bar + (1.6,))

        # The panel: the toggle at the bar's right end.
        run.pointer(x + w - 8 - 8 - 22, y + 8 + 32, click=True)
        x, y, w, h = run.wait_width(547)
        time.sleep(SETTLE)
        screen.save((x, y, w, h), "panel")
        # The state chip's dot in the header (the panel opens upwards from the bar at the bottom).
        panel = screen.distinct_images((x + 125, y + 24, 34, 30), 2.4)
        report("panel, home", measure_cpu(run.proc.pid, SECONDS, xvfb_pid), panel + (2.4,))
        return ready, memory
    finally:
        run.end()


def signed_out_run(screen, env, xvfb_pid, port):
    """The dot with its amber ring: the service refuses the device token, so the program is signed out."""
    run = Run([AGENT], "Vantrel widget", env, write_config(port, "vant_refused_token"))
    try:
        run.wait_painted(screen)
        time.sleep(SETTLE)
        x, y, w, h = run.geometry()
        screen.save((x, y, w, h), "signed-out")
        frames = screen.distinct_images((x, y, w, h), 2.8)
        report("dot, signed out", measure_cpu(run.proc.pid, SECONDS, xvfb_pid), frames + (2.8,))
    finally:
        run.end()


def main():
    enter_private_network()
    port = built_in_port()
    xvfb, wm, env = start_display()
    screen = Screen()
    try:
        for label, extra in RENDERERS:
            renderer_env = dict(env, **extra)
            print(f"{label}, {SECONDS:.0f} s each (CPU in % of one core):", flush=True)
            service = serve(port, 200)
            ready, memory = paired_run(screen, renderer_env, xvfb.pid, port)
            stop(service)
            service = serve(port, 401)  # a refused token signs the program out
            signed_out_run(screen, renderer_env, xvfb.pid, port)
            stop(service)

            run = Run([FLOOR], "Bare WebKitGTK window", renderer_env)
            try:
                floor_ready = run.wait_painted(screen)
                time.sleep(SETTLE)
                floor_memory = memory_kib(tree(run.proc.pid))
                report("bare WebKitGTK", measure_cpu(run.proc.pid, SECONDS, xvfb.pid))
            finally:
                run.end()

            print(f"  start-up to a painted widget {ready * 1000:.0f} ms, bare window {floor_ready * 1000:.0f} ms: "
                  f"{ready / floor_ready:.2f}x")
            print(f"  memory at rest RSS {memory[0] / 1024:.1f} MiB ({memory[0] / floor_memory[0]:.2f}x), "
                  f"PSS {memory[1] / 1024:.1f} MiB ({memory[1] / floor_memory[1]:.2f}x); bare window "
                  f"RSS {floor_memory[0] / 1024:.1f} MiB, PSS {floor_memory[1] / 1024:.1f} MiB", flush=True)
    finally:
        wm.terminate()
        xvfb.terminate()


if __name__ == "__main__":
    main()
