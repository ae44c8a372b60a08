// The test's own X connection, to see windows as the window manager does.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vantrel::testing {

class XView {
 public:
  static constexpr int kUnmapped = 0;  // X11's IsUnmapped
  static constexpr int kViewable = 2;  // IsViewable

  XView();
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  // The first window titled `title` anywhere below the root; 0 when none.
  unsigned long find(const std::string& title);
  int map_state(unsigned long window);
  // The names of the atoms in _NET_WM_STATE.
  std::vector<std::string> net_wm_state(unsigned long window);
  // The decorations flag of _MOTIF_WM_HINTS, or -1 without the hint.
  long motif_decorations(unsigned long window);
  // What the window manager sends when the user closes a window.
  void ask_to_close(unsigned long window);

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry& o) const {
      return x == o.x && y == o.y && width == o.width && height == o.height;
    }
  };
  // The window's size and its position on the screen, as the X server has them.
  std::optional<Geometry> geometry(unsigned long window);
  // The screen's work area as the window manager announces it.
  Geometry work_area();
  // Asks the window manager to move a window as a pager does
  // (_NET_MOVERESIZE_WINDOW), its top-left corner to (x, y).
  void move_as_pager(unsigned long window, int x, int y);
  // A plain window of the test's own, mapped; it takes the focus when asked.
  unsigned long make_window(const std::string& title);
  // Asks the window manager to make `window` the active one.
  void activate(unsigned long window);
  void warp_pointer(int x, int y);
  // The colour (0xRRGGBB) of the window's pixel at (x, y) as the screen
  // shows it; none outside the window.
  std::optional<unsigned long> pixel(unsigned long window, int x, int y);

 private:
  void send_message(unsigned long to, unsigned long about, const char* type, long first, long mask);
  unsigned long find_below(unsigned long parent, const std::string& title);
  std::vector<unsigned long> property(unsigned long window, const char* name);
  Display* d_;
};

}  // namespace vantrel::testing
