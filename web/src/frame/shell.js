// The page's one way to the program: the bridge object the shell injects
// before any page script runs. Nothing else of the shell is used.

function bridge() {
  return typeof window !== 'undefined' ? window.vantrelShell : undefined;
}

export function window_label() {
  return bridge()?.label;
}

// Runs a named command; rejects with the command's error text.
export function invoke(command, args = {}) {
  const shell = bridge();
  if (!shell) return Promise.reject(new Error('the shell is not available'));
  return Promise.resolve().then(() => shell.invoke(command, args));
}

// Listens to a named event; resolves to the function that stops listening.
export function listen(event, callback) {
  const shell = bridge();
  if (!shell) return Promise.reject(new Error('the shell is not available'));
  return Promise.resolve().then(() => shell.listen(event, callback));
}

// Starts a drag of the window by the user; a refusal is ignored.
export function start_dragging() {
  Promise.resolve().then(() => bridge()?.window?.startDragging()).catch(() => {});
}

// Hides the current window; a refusal is ignored.
export function hide_window() {
  Promise.resolve().then(() => bridge()?.window?.hide()).catch(() => {});
}

// The shell's painter of the widget's looping motions (draw(name, motion or
// null)), where the shell offers one; undefined elsewhere (a browser, the
// main window).
export function widget_motion_painter() {
  return typeof window !== 'undefined' ? window.vantrelWidgetMotion : undefined;
}
