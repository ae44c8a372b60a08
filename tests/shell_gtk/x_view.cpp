#include "shell_gtk/x_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <set>

namespace vantrel::testing {

namespace {

// Windows of other clients may vanish while the tree is walked or a window
// is read (a program of an earlier test closing its windows): such a
// request of a view's connection just fails, where Xlib's default handler
// would end the test. Errors of other connections (GTK's, in the same
// process) go to the handler that was there before.
std::mutex views_lock;
std::set<Display*> views;
XErrorHandler earlier_handler = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> hold(views_lock);
    if (views.count(d)) return 0;
  }
  return earlier_handler ? earlier_handler(d, e) : 0;
}

}  // namespace

XView::XView() : d_(XOpenDisplay(nullptr)) {
  std::lock_guard<std::mutex> hold(views_lock);
  if (!d_) return;
  views.insert(d_);
  XErrorHandler was = XSetErrorHandler(on_x_error);
  if (was != on_x_error) earlier_handler = was;
}
XView::~XView() {
  if (!d_) return;
  XCloseDisplay(d_);
  std::lock_guard<std::mutex> hold(views_lock);
  views.erase(d_);
}

unsigned long XView::find(const std::string& title) { return find_below(DefaultRootWindow(d_), title); }

int XView::map_state(unsigned long w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d_, w, &a);
  return a.map_state;
}

std::vector<std::string> XView::net_wm_state(unsigned long w) {
  std::vector<std::string> out;
  for (unsigned long a : property(w, "_NET_WM_STATE")) {
    char* name = XGetAtomName(d_, static_cast<Atom>(a));
    if (name) {
      out.push_back(name);
      XFree(name);
    }
  }
  return out;
}

long XView::motif_decorations(unsigned long w) {
  const std::vector<unsigned long> hints = property(w, "_MOTIF_WM_HINTS");
  return hints.size() >= 3 && (hints[0] & 2) ? static_cast<long>(hints[2]) : -1;
}

// A client message of format 32 about `about`, sent to `to`.
void XView::send_message(unsigned long to, unsigned long about, const char* type, long first, long mask) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = about;
  e.xclient.message_type = XInternAtom(d_, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = first;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d_, to, False, mask, &e);
  XFlush(d_);
}

void XView::ask_to_close(unsigned long w) {
  send_message(w, w, "WM_PROTOCOLS", static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False)), NoEventMask);
}

std::optional<XView::Geometry> XView::geometry(unsigned long w) {
  Window root, child;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d_, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  if (!XTranslateCoordinates(d_, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
  return Geometry{x, y, static_cast<int>(width), static_cast<int>(height)};
}

std::optional<unsigned long> XView::pixel(unsigned long w, int x, int y) {
  XImage* image = XGetImage(d_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return value;
}

XView::Geometry XView::work_area() {
  const std::vector<unsigned long> area = property(DefaultRootWindow(d_), "_NET_WORKAREA");
  if (area.size() >= 4)
    return Geometry{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                    static_cast<int>(area[3])};
  return Geometry{0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
}

void XView::move_as_pager(unsigned long w, int x, int y) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d_, "_NET_MOVERESIZE_WINDOW", False);
  e.xclient.format = 32;
  // North-west gravity, x and y given, from a pager (source 2).
  e.xclient.data.l[0] = NorthWestGravity | (1 << 8) | (1 << 9) | (2 << 12);
  e.xclient.data.l[1] = x;
  e.xclient.data.l[2] = y;
  XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d_);
}

unsigned long XView::make_window(const std::string& title) {
  const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 200, 150, 0, 0, 0xffffff);
  XStoreName(d_, w, title.c_str());
  XMapWindow(d_, w);
  XFlush(d_);
  return w;
}

void XView::activate(unsigned long w) {
  // From a pager (source 2): the window manager obeys.
  send_message(DefaultRootWindow(d_), w, "_NET_ACTIVE_WINDOW", 2, SubstructureRedirectMask | SubstructureNotifyMask);
}

void XView::warp_pointer(int x, int y) {
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
  XFlush(d_);
}

unsigned long XView::find_below(unsigned long parent, const std::string& title) {
  Window root, up, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d_, parent, &root, &up, &children, &n)) return 0;
  unsigned long found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d_, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_below(children[i], title);
  }
  if (children) XFree(children);
  return found;
}

std::vector<unsigned long> XView::property(unsigned long w, const char* name) {
  Atom type;
  int format;
  unsigned long count, rest;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, AnyPropertyType, &type, &format, &count,
                         &rest, &data) == Success &&
      data) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
    XFree(data);
  }
  return out;
}

}  // namespace vantrel::testing
