// Windows made with plain Xlib for the tests and benchmarks of the window
// system layer: properties set by hand, brought to the front through the
// window manager, and painted with text for the recogniser.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vantrel::testing {

inline bool has_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A connection of the test's own, to make and change windows.
class TestDisplay {
 public:
  TestDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  Display* get() const { return d_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }
  Window root() const { return DefaultRootWindow(d_); }

  Window active_window() const {
    const auto w = window_property(atom("_NET_ACTIVE_WINDOW"));
    return w;
  }
  Window input_focus() const {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    return focus;
  }
  bool has_window_manager() const { return window_property(atom("_NET_SUPPORTING_WM_CHECK")) != None; }

  // Asks the window manager to bring `w` (any client's window) to the front.
  bool activate(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: always honoured
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d_, False);
    return eventually([&] { return active_window() == w; });
  }

 private:
  Window window_property(Atom name) const {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = None;
    if (XGetWindowProperty(d_, root(), name, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      w = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    if (data) XFree(data);
    return w;
  }

  Display* d_;
};

class TestWindow {
 public:
  TestWindow(TestDisplay& display, int width, int height, bool override_redirect = false)
      : x_(display), d_(display.get()), width_(width), height_(height) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixel(d_, DefaultScreen(d_));
    attrs.override_redirect = override_redirect;
    w_ = XCreateWindow(d_, x_.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XSync(d_, False);
  }
  ~TestWindow() {
    if (w_ != None) destroy();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return w_; }

  void set_class(const char* instance, const char* klass) {
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
    XSetClassHint(d_, w_, &hint);
    XSync(d_, False);
  }
  void set_property(const char* name, Atom type, int format, const void* data, int count) {
    XChangeProperty(d_, w_, x_.atom(name), type, format, PropModeReplace, static_cast<const unsigned char*>(data),
                    count);
    XSync(d_, False);
  }
  void set_utf8_title(const std::string& title) {
    set_property("_NET_WM_NAME", x_.atom("UTF8_STRING"), 8, title.data(), static_cast<int>(title.size()));
  }
  void set_pid(long pid) { set_property("_NET_WM_PID", XA_CARDINAL, 32, &pid, 1); }

  void map() {
    XMapRaised(d_, w_);
    XSync(d_, False);
    eventually([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable;
    });
  }
  void move(int x, int y) {
    XMoveWindow(d_, w_, x, y);
    XSync(d_, False);
  }
  // Brings the window to the front: through the window manager when there is
  // one, else by taking the input focus.
  bool activate() {
    XRaiseWindow(d_, w_);
    if (!x_.has_window_manager()) {
      XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
      XSync(d_, False);
      return true;
    }
    return x_.activate(w_);
  }

  // Black text on white, `pixels` high, kept by the server as the window's
  // background so that it is there whenever the window is read. Uses a
  // scalable Helvetica when the server has one, else blows up the built-in
  // "fixed" font.
  bool show_text(const std::vector<std::string>& lines, int pixels) {
    const int screen = DefaultScreen(d_);
    const unsigned long white = WhitePixel(d_, screen), black = BlackPixel(d_, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(d_, screen));
    Pixmap page = XCreatePixmap(d_, x_.root(), static_cast<unsigned>(width_), static_cast<unsigned>(height_), depth);
    GC gc = XCreateGC(d_, page, 0, nullptr);
    XSetForeground(d_, gc, white);
    XFillRectangle(d_, page, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    XSetForeground(d_, gc, black);

    const std::string name = "-*-helvetica-medium-r-normal--" + std::to_string(pixels) + "-*-*-*-*-*-iso8859-1";
    bool drawn = false;
    if (XFontStruct* font = XLoadQueryFont(d_, name.c_str())) {
      XSetFont(d_, gc, font->fid);
      const int step = (font->ascent + font->descent) * 13 / 10;
      for (size_t i = 0; i < lines.size(); ++i)
        XDrawString(d_, page, gc, pixels, pixels / 2 + font->ascent + static_cast<int>(i) * step, lines[i].c_str(),
                    static_cast<int>(lines[i].size()));
      XFreeFont(d_, font);
      drawn = true;
    } else if (XFontStruct* fixed = XLoadQueryFont(d_, "fixed")) {
      const int scale = std::max(1, pixels / (fixed->ascent + fixed->descent));
      const int sw = width_ / scale, sh = height_ / scale;
      Pixmap small = XCreatePixmap(d_, x_.root(), static_cast<unsigned>(sw), static_cast<unsigned>(sh), depth);
      GC sgc = XCreateGC(d_, small, 0, nullptr);
      XSetFont(d_, sgc, fixed->fid);
      XSetForeground(d_, sgc, white);
      XFillRectangle(d_, small, sgc, 0, 0, static_cast<unsigned>(sw), static_cast<unsigned>(sh));
      XSetForeground(d_, sgc, black);
      const int step = fixed->ascent + fixed->descent + 3;
      for (size_t i = 0; i < lines.size(); ++i)
        XDrawString(d_, small, sgc, 4, 4 + fixed->ascent + static_cast<int>(i) * step, lines[i].c_str(),
                    static_cast<int>(lines[i].size()));
      XImage* img = XGetImage(d_, small, 0, 0, static_cast<unsigned>(sw), static_cast<unsigned>(sh), AllPlanes, ZPixmap);
      for (int y = 0; img && y < sh; ++y)
        for (int x = 0; x < sw; ++x)
          if (XGetPixel(img, x, y) == black)
            XFillRectangle(d_, page, gc, x * scale, y * scale, static_cast<unsigned>(scale),
                           static_cast<unsigned>(scale));
      if (img) XDestroyImage(img);
      XFreeGC(d_, sgc);
      XFreePixmap(d_, small);
      XFreeFont(d_, fixed);
      drawn = true;
    }
    XSetWindowBackgroundPixmap(d_, w_, page);
    XClearWindow(d_, w_);
    XFreePixmap(d_, page);
    XFreeGC(d_, gc);
    XSync(d_, False);
    return drawn;
  }

  void destroy() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
    w_ = None;
  }

 private:
  TestDisplay& x_;
  Display* d_;
  int width_;
  int height_;
  Window w_ = None;
};

}  // namespace vantrel::testing
