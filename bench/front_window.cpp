// One front-window reading (idle time, window, title, process id, class)
// through the layer, against the bare Xlib calls for the same facts. Needs a
// display with a window manager (scripts/test.sh makes one under Xvfb).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "platform/test_x11_window.h"
#include "x11_bench_main.h"

#include <X11/extensions/scrnsaver.h>

namespace {

using vantrel::testing::TestDisplay;
using vantrel::testing::TestWindow;

struct Scene {
  TestDisplay display;
  TestWindow window{display, 640, 400};
  Scene() {
    window.set_class("bench-front", "BenchFront");
    window.set_utf8_title("Benchmark — front window");
    window.set_pid(getpid());
    window.map();
    window.activate();
  }
};

Scene* scene = nullptr;

void BM_LayerFrontWindow(benchmark::State& state) {
  auto ws = vantrel::platform::make_x11_window_system();
  for (auto _ : state) {
    auto idle = ws.idle->idle_seconds();
    auto front = ws.windows->front_window();
    if (!front || front->window_id != scene->window.id()) state.SkipWithError("the bench window is not in front");
    benchmark::DoNotOptimize(idle);
    benchmark::DoNotOptimize(front);
  }
}
BENCHMARK(BM_LayerFrontWindow);

unsigned long bare_property(Display* d, Window w, Atom name, Atom type, long units, std::string* text) {
  Atom actual;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  unsigned long first = 0;
  if (XGetWindowProperty(d, w, name, 0, units, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    if (format == 32 && n > 0) first = reinterpret_cast<unsigned long*>(data)[0];
    if (format == 8 && text) text->assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return first;
}

void BM_BareXlibCalls(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  const Window root = DefaultRootWindow(d);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
  for (auto _ : state) {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(d, root, &info);
    const Window w = bare_property(d, root, active, XA_WINDOW, 1, nullptr);
    std::string title, klass;
    bare_property(d, w, name, utf8, 65536, &title);
    const unsigned long p = bare_property(d, w, pid, XA_CARDINAL, 1, nullptr);
    bare_property(d, w, XA_WM_CLASS, XA_STRING, 1024, &klass);
    benchmark::DoNotOptimize(info.idle);
    benchmark::DoNotOptimize(title);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(klass);
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_BareXlibCalls);

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_with_scene(argc, argv, "bench_front_window", "an X server with a window manager", scene);
}
