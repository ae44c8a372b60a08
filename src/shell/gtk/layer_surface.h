// The widget as a layer surface (wlr-layer-shell) on a Wayland compositor
// that offers one: the only kind of Wayland surface a client may keep in a
// corner of the screen, above the other windows, without taking the
// keyboard focus when it shows. The surface is anchored at the output's
// bottom-right corner and placed by its margins from that corner; the
// program knows where it is from its own margins, as the compositor tells
// a client nothing of its position.
//
// Positions are the window's top-left corner in GDK's logical layout of the
// monitors, as on X11, so the widget's arithmetic is the same on both.
#pragma once

#include <functional>
#include <memory>
#include <utility>

typedef struct _GtkWindow GtkWindow;
typedef union _GdkEvent GdkEvent;

namespace vantrel::gtk {

class LayerSurface {
 public:
  // Whether windows can be layer surfaces here: GDK runs on Wayland and the
  // compositor offers the protocol.
  static bool supported();

  // Whether a layer surface of the program asks for the keyboard, or gave
  // it back less than a second ago: then the compositor names no window as
  // the one in front (sway takes it from the user's window), or its word on
  // the window that has it again is still on its way. Any thread.
  static bool holds_keyboard();

  // Makes the not yet realized `window` a layer surface on the overlay
  // layer (above full-screen windows too), anchored bottom-right, taking
  // the keyboard only from a press in it until the pointer leaves it.
  // `moved` is told every place the surface is given, by the program or by
  // a drag; `drag_ended` the place where a drag the page began has left
  // it, inside the output it ended on.
  LayerSurface(GtkWindow* window, std::function<void(int x, int y)> moved,
               std::function<void(int x, int y)> drag_ended);
  ~LayerSurface();
  LayerSurface(const LayerSurface&) = delete;
  LayerSurface& operator=(const LayerSurface&) = delete;

  // Puts the top-left corner at (x, y) at the window's asked size.
  void move(int x, int y);
  // The size the window was asked to take; its top-left corner stays.
  void resize(int width, int height);
  // The top-left corner the surface was last given.
  std::pair<int, int> position() const { return {x_, y_}; }

  // The widget shows without the keyboard, until the user presses in it.
  void show_without_focus();

  // Moves the surface with the pointer while its first button stays
  // pressed (the page's drag); false when the button is up already.
  bool begin_drag();

 private:
  struct Drag;
  void apply(bool commit_now);
  // Moves the place inside the output under the surface's middle.
  void keep_inside_output();
  void take_keyboard();
  void release_keyboard();
  bool on_event(GdkEvent* event);
  static void handle_event(GdkEvent* event, void* data);

  GtkWindow* window_;
  std::function<void(int, int)> moved_;
  std::function<void(int, int)> drag_ended_;
  int x_ = 0, y_ = 0;
  int width_ = 0, height_ = 0;
  bool placed_ = false;
  std::unique_ptr<Drag> drag_;
};

}  // namespace vantrel::gtk
