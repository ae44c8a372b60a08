// Moving the widget: a press with the primary button followed by a move of
// 6 px or more hands the window to the shell to drag. The click that ends a
// drag must do nothing, so click handlers ask `was_dragged()` first.
import { useCallback, useEffect, useRef } from 'preact/hooks';
import { start_dragging } from '../frame/shell.js';

const DRAG_AFTER_SQUARED_PX = 36;

export function useDrag() {
  const start = useRef(null);
  const dragged = useRef(false);
  useEffect(() => {
    const move = (e) => {
      if (!start.current) return;
      if ((e.buttons & 1) === 0) {
        start.current = null;
        return;
      }
      const dx = e.clientX - start.current.x;
      const dy = e.clientY - start.current.y;
      if (dx * dx + dy * dy >= DRAG_AFTER_SQUARED_PX) {
        dragged.current = true;
        start.current = null;
        start_dragging();
      }
    };
    const forget = () => {
      start.current = null;
    };
    // The web view's own drag of an image or a selection would run beside
    // the window's move and leave its picture behind on the screen.
    const no_drag = (e) => e.preventDefault();
    window.addEventListener('dragstart', no_drag);
    const moves = ['pointermove', 'mousemove'];
    const ends = ['pointerup', 'mouseup', 'pointercancel', 'blur'];
    moves.forEach((t) => window.addEventListener(t, move));
    ends.forEach((t) => window.addEventListener(t, forget));
    return () => {
      moves.forEach((t) => window.removeEventListener(t, move));
      ends.forEach((t) => window.removeEventListener(t, forget));
      window.removeEventListener('dragstart', no_drag);
    };
  }, []);
  const onPointerDown = useCallback((e) => {
    if (e.button !== 0) return;
    start.current = { x: e.clientX, y: e.clientY };
    dragged.current = false;
  }, []);
  const was_dragged = useCallback(() => dragged.current, []);
  return { onPointerDown, was_dragged };
}
