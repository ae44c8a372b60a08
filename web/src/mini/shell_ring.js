// The dot's ring handed to the shell, which draws it above the page: the
// page then draws no frame of the ring at all. The style sheet stays what
// defines the ring: its box, border and colour are read from the element's
// ::after, and each frame of the stepped motion is read back as the scale
// and opacity the style sheet gives it. Where there is no painter (a
// browser, an older shell) the page steps the ring itself.
import { useLayoutEffect } from 'preact/hooks';
import { widget_ring_painter } from '../frame/shell.js';

// The numbers of a CSS colour: [r, g, b, a].
function colour_of(text) {
  const [r = 0, g = 0, b = 0, a = 1] = (text.match(/[\d.]+/g) ?? []).map(Number);
  return [r, g, b, a];
}

// The ring of `element`'s ::after in window pixels, the element's own
// transform (the hover's scale) applied, with the frames of `motion`.
export function describe_ring(element, motion) {
  const after = getComputedStyle(element, '::after');
  const box = element.getBoundingClientRect();
  const own = element.offsetWidth ? box.width / element.offsetWidth : 1;
  // The ::after's box, in the element's untransformed pixels, from its
  // insets in the element's padding box.
  const left = element.clientLeft + parseFloat(after.left);
  const top = element.clientTop + parseFloat(after.top);
  const width = element.clientWidth - parseFloat(after.left) - parseFloat(after.right);
  const height = element.clientHeight - parseFloat(after.top) - parseFloat(after.bottom);
  const centre = (start, size, whole, drawn_start, drawn_size) =>
    drawn_start + drawn_size / 2 + (start + size / 2 - whole / 2) * own;
  const saved = element.style.getPropertyValue(motion.property);
  const frames = motion.frames.map(({ at, value }) => {
    element.style.setProperty(motion.property, String(value));
    const cs = getComputedStyle(element, '::after');
    const scale = cs.transform === 'none' ? 1 : new DOMMatrix(cs.transform).a;
    return { at, scale: Number(scale.toFixed(4)), opacity: Number(Number(cs.opacity).toFixed(4)) };
  });
  if (saved) element.style.setProperty(motion.property, saved);
  else element.style.removeProperty(motion.property);
  // Layout boxes are single precision: a thousandth of a pixel is plenty.
  const px = (v) => Number(v.toFixed(3));
  return {
    cx: px(centre(left, width, element.offsetWidth, box.left, box.width)),
    cy: px(centre(top, height, element.offsetHeight, box.top, box.height)),
    radius: px((Math.min(width, height) / 2) * own),
    width: px(parseFloat(after.borderTopWidth) * own),
    color: colour_of(after.borderTopColor),
    period: motion.period,
    frames,
  };
}

// Hands the ring of `ref`'s element to the shell while `look` (what the
// ring looks like, e.g. the dot's tone) is set, again when the element's
// own transform has settled after a change (the hover). True when the shell
// draws it, so the page must not.
export function useShellRing(ref, motion, look) {
  const painter = widget_ring_painter();
  useLayoutEffect(() => {
    const element = ref.current;
    if (!painter || !element || !look) return undefined;
    const send = () => painter.draw(describe_ring(element, motion));
    const settled = (e) => {
      if (e.target === element && e.propertyName === 'transform') send();
    };
    send();
    element.addEventListener('transitionend', settled);
    element.addEventListener('transitioncancel', settled);
    return () => {
      element.removeEventListener('transitionend', settled);
      element.removeEventListener('transitioncancel', settled);
      painter.draw(null);
    };
  }, [ref, motion, look, painter]);
  return Boolean(painter);
}
