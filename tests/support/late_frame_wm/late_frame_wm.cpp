// A window manager that places late, for the tests: like openbox, it
// reparents a newly mapped window into a frame of its own made at the
// screen's corner (0, 0), and only moves the frame to where the window asked
// to be some time later (the first argument, milliseconds; 500 without one).
// Between the two the window gets a real ConfigureNotify, whose position a
// toolkit reads from the server when it handles the event: (0, 0); the late
// move itself is not told. A window that unmaps loses its frame; mapped
// again, it gets a new one at (0, 0). Everything else is granted as asked
// (and told, as ICCCM has it). Prints "ready" once it manages the
// screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

struct Framed {
  Window frame = 0;
  int x = 0, y = 0;  // where the window asked to be
  int width = 0, height = 0;
  std::optional<Clock::time_point> place_at;  // the late move still to come
};

Display* d = nullptr;
Window root = 0;
std::map<Window, Framed> clients;
bool other_wm = false;

int on_error(Display*, XErrorEvent* e) {
  // A window that went away between an event and the answer to it.
  if (e->error_code == BadAccess && e->request_code == 2 /* ChangeWindowAttributes */) other_wm = true;
  return 0;
}

// What ICCCM asks of a window manager that moves a frame: the window hears
// of its place on the screen.
void tell_place(Window client, const Framed& f, int x, int y) {
  XEvent e{};
  e.xconfigure.type = ConfigureNotify;
  e.xconfigure.display = d;
  e.xconfigure.event = client;
  e.xconfigure.window = client;
  e.xconfigure.x = x;
  e.xconfigure.y = y;
  e.xconfigure.width = f.width;
  e.xconfigure.height = f.height;
  e.xconfigure.above = None;
  e.xconfigure.override_redirect = False;
  XSendEvent(d, client, False, StructureNotifyMask, &e);
}

void manage(Window client, std::chrono::milliseconds delay) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, client, &a)) return;
  Framed f;
  f.x = a.x;
  f.y = a.y;
  f.width = a.width;
  f.height = a.height;
  f.frame = XCreateSimpleWindow(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), 0,
                                0, 0);
  XSelectInput(d, f.frame, SubstructureRedirectMask | SubstructureNotifyMask);
  XAddToSaveSet(d, client);
  // Reparented where it stood, then put in its place inside the frame
  // while the frame is still at the corner: a real ConfigureNotify, which
  // reads (0, 0) on the screen.
  XReparentWindow(d, client, f.frame, a.x, a.y);
  XMapWindow(d, client);
  XMapWindow(d, f.frame);
  XMoveWindow(d, client, 0, 0);
  f.place_at = Clock::now() + delay;
  clients[client] = f;
}

void unmanage(Window client, bool destroyed) {
  auto it = clients.find(client);
  if (it == clients.end()) return;
  const Framed f = it->second;
  clients.erase(it);
  if (!destroyed) {
    XWindowAttributes a{};
    int fx = 0, fy = 0;
    if (XGetWindowAttributes(d, f.frame, &a)) {
      fx = a.x;
      fy = a.y;
    }
    XReparentWindow(d, client, root, fx, fy);
    XRemoveFromSaveSet(d, client);
  }
  XDestroyWindow(d, f.frame);
}

void configure(const XConfigureRequestEvent& r) {
  auto it = clients.find(r.window);
  if (it == clients.end()) {
    XWindowChanges c{};
    c.x = r.x;
    c.y = r.y;
    c.width = r.width;
    c.height = r.height;
    c.border_width = r.border_width;
    c.sibling = r.above;
    c.stack_mode = r.detail;
    XConfigureWindow(d, r.window, static_cast<unsigned>(r.value_mask), &c);
    return;
  }
  Framed& f = it->second;
  if (r.value_mask & CWWidth) f.width = r.width;
  if (r.value_mask & CWHeight) f.height = r.height;
  if (r.value_mask & (CWWidth | CWHeight)) {
    XResizeWindow(d, f.frame, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height));
    XResizeWindow(d, r.window, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height));
  }
  if (r.value_mask & CWX) f.x = r.x;
  if (r.value_mask & CWY) f.y = r.y;
  if (f.place_at) return;  // the late move takes the newest place
  if (r.value_mask & (CWX | CWY)) XMoveWindow(d, f.frame, f.x, f.y);
  tell_place(r.window, f, f.x, f.y);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds delay(argc > 1 ? std::atoi(argv[1]) : 500);
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "late_frame_wm: no display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(d, False);
  if (other_wm) {
    std::fprintf(stderr, "late_frame_wm: another window manager runs\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const int fd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
        case MapRequest:
          if (clients.count(e.xmaprequest.window)) {
            XMapWindow(d, e.xmaprequest.window);
          } else {
            manage(e.xmaprequest.window, delay);
          }
          break;
        case ConfigureRequest: configure(e.xconfigurerequest); break;
        case UnmapNotify:
          if (e.xunmap.event != root) unmanage(e.xunmap.window, false);
          break;
        case DestroyNotify: unmanage(e.xdestroywindow.window, true); break;
        default: break;
      }
    }
    // The late moves that are due.
    std::optional<Clock::time_point> next;
    for (auto& [client, f] : clients) {
      if (!f.place_at) continue;
      if (*f.place_at <= Clock::now()) {
        // The window is not told (openbox places a new window so): it
        // hears of its place only with its next configure event.
        f.place_at.reset();
        XMoveWindow(d, f.frame, f.x, f.y);
      } else if (!next || *f.place_at < *next) {
        next = f.place_at;
      }
    }
    XFlush(d);
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    timeval wait{};
    timeval* limit = nullptr;
    if (next) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Clock::now()).count();
      wait.tv_sec = left > 0 ? left / 1000000 : 0;
      wait.tv_usec = left > 0 ? left % 1000000 : 0;
      limit = &wait;
    }
    if (XPending(d) == 0) select(fd + 1, &in, nullptr, nullptr, limit);
  }
}
