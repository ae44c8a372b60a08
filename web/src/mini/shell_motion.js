// The widget's looping motions handed to the shell, which draws them above
// the page: the page then draws no frame of them. The style sheet stays
// what defines them: each description is read from the elements' computed
// style, every frame of the stepped motion read back as the style sheet
// draws it. Where there is no painter (a browser, an older shell) the page
// steps the motions itself.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { widget_motion_painter } from '../frame/shell.js';

// The class that hides the page's own drawing of a motion the shell draws.
export const SHELL_DRAWN = 'shell-drawn';

// The numbers of a computed colour: [r, g, b, a] (0..255, alpha 0..1).
export function colour_of(text) {
  const [r = 0, g = 0, b = 0, a = 1] = (text.match(/-?[\d.]+/g) ?? []).map(Number);
  // color(srgb r g b / a), what colour-mix computes to, counts from 0 to 1.
  const unit = /^color\(srgb/.test(text) ? 255 : 1;
  return [Math.round(r * unit), Math.round(g * unit), Math.round(b * unit), a];
}

// Layout boxes are single precision: a thousandth of a pixel is plenty.
const px = (v) => Number(v.toFixed(3));
const scale_x = (transform) => (transform === 'none' ? 1 : new DOMMatrix(transform).a);
const scale_y = (transform) => (transform === 'none' ? 1 : new DOMMatrix(transform).d);

// The opacity `element` is drawn with, its ancestors' included.
function drawn_opacity(element) {
  let opacity = 1;
  for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
  return opacity;
}

// Each frame of `motion` as read back by `read` with the motion's property
// at the frame's value.
function frames_of(element, motion, read) {
  return motion.frames.map(({ at, value }) => {
    element.style.setProperty(motion.property, String(value));
    return { at, ...read() };
  });
}

// The dot's ring: the element's ::after border, its own transform (the
// hover's scale) applied.
export function describe_ring(element, motion) {
  const after = getComputedStyle(element, '::after');
  const box = element.getBoundingClientRect();
  const own = element.offsetWidth ? box.width / element.offsetWidth : 1;
  // The ::after's box, in the element's untransformed pixels, from its
  // insets in the element's padding box.
  const inset = (side) => parseFloat(after[side]);
  const left = element.clientLeft + inset('left');
  const top = element.clientTop + inset('top');
  const width = element.clientWidth - inset('left') - inset('right');
  const height = element.clientHeight - inset('top') - inset('bottom');
  const centre = (start, size, whole, drawn_start, drawn_size) =>
    drawn_start + drawn_size / 2 + (start + size / 2 - whole / 2) * own;
  const radius = (Math.min(width, height) / 2) * own;
  const border = parseFloat(after.borderTopWidth) * own;
  return {
    shape: 'ring',
    cx: px(centre(left, width, element.offsetWidth, box.left, box.width)),
    cy: px(centre(top, height, element.offsetHeight, box.top, box.height)),
    color: colour_of(after.borderTopColor),
    period: motion.period,
    frames: frames_of(element, motion, () => {
      const cs = getComputedStyle(element, '::after');
      const scale = scale_x(cs.transform);
      return { radius: px(radius * scale), width: px(border * scale), opacity: px(Number(cs.opacity)) };
    }),
  };
}

// The scale of each frame of a breathing bar described, as read from the
// style sheet, for describing it again at another height.
const breath_scales = new WeakMap();
const breath_frames = (scales, height) => scales.map(({ at, scale }) => ({ at, height: px(height * scale), opacity: 1 }));

// The breathing wave bar: the newest (last) bar of the element, scaled
// about its bottom.
export function describe_breath(element, motion) {
  const bar = element.lastElementChild;
  if (!bar) return null;
  const box = bar.getBoundingClientRect();
  const cs = getComputedStyle(bar);
  const [r, g, b, a] = colour_of(cs.backgroundColor);
  const scales = frames_of(element, motion, () => ({ scale: scale_y(getComputedStyle(bar).transform) }));
  const description = {
    shape: 'bar',
    left: px(box.left),
    bottom: px(box.bottom),
    width: px(box.width),
    corner: px(parseFloat(cs.borderTopLeftRadius) || 0),
    color: [r, g, b, px(a * drawn_opacity(bar))],
    period: motion.period,
    frames: breath_frames(scales, box.height),
  };
  breath_scales.set(description, scales);
  return description;
}

// The breathing bar again when only its height moved: the frames keep the
// scales read from the style sheet, so nothing is restyled for them.
export function resize_breath(element, read_before) {
  const bar = element.lastElementChild;
  const scales = breath_scales.get(read_before);
  if (!bar || !scales) return null;
  return { ...read_before, frames: breath_frames(scales, bar.getBoundingClientRect().height) };
}

// The chip's pulse: the spread of its dot's box shadow, a ring around the
// dot that widens while it fades.
export function describe_pulse(element, motion) {
  const dot = element.firstElementChild;
  if (!dot) return null;
  const box = dot.getBoundingClientRect();
  const inner = box.width / 2;
  const shadow = (cs) => {
    const text = cs.boxShadow;
    const colour = text.match(/^(rgba?\([^)]*\)|color\([^)]*\))/)?.[1] ?? 'rgba(0, 0, 0, 0)';
    const lengths = text.slice(colour.length).match(/-?[\d.]+px/g) ?? [];
    return { colour: colour_of(colour), spread: parseFloat(lengths[3] ?? '0') };
  };
  const frames = frames_of(element, motion, () => {
    const { colour, spread } = shadow(getComputedStyle(dot));
    return { radius: px(inner + spread), width: px(spread), opacity: px(colour[3]), rgb: colour.slice(0, 3) };
  });
  const [red, green, blue] = frames[0].rgb;
  return {
    shape: 'ring',
    cx: px(box.left + box.width / 2),
    cy: px(box.top + box.height / 2),
    color: [red, green, blue, 1],
    period: motion.period,
    frames: frames.map(({ rgb, ...frame }) => frame),
  };
}

// Reads `describe` with the page's own drawing as the style sheet has it
// (the hiding class and the motion's property taken off for the reads).
function read(element, motion, describe) {
  const hidden = element.classList.contains(SHELL_DRAWN);
  if (hidden) element.classList.remove(SHELL_DRAWN);
  const saved = element.style.getPropertyValue(motion.property);
  element.style.removeProperty(motion.property);
  try {
    return describe(element, motion);
  } finally {
    if (saved) element.style.setProperty(motion.property, saved);
    else element.style.removeProperty(motion.property);
    if (hidden) element.classList.add(SHELL_DRAWN);
  }
}

// What a description depends on, read without restyling anything: the
// boxes of the element and its first and last child (as drawn, transforms
// included), the classes of the element and its ancestors, the theme; and
// apart from that the newest child's height (its box's and its inline one),
// which moves with the data while nothing else does.
function layout_key(element) {
  const box = (e) => {
    if (!e) return '';
    const r = e.getBoundingClientRect();
    return `${r.left},${r.top},${r.width},${r.height}`;
  };
  const last = element.lastElementChild;
  const last_box = last?.getBoundingClientRect();
  const classes = [];
  for (let e = element; e; e = e.parentElement) classes.push(e.className);
  return {
    place: [box(element), box(element.firstElementChild), last_box ? `${last_box.left},${last_box.bottom},${last_box.width}` : '',
      classes.join('|'), document.documentElement.dataset.theme].join(';'),
    size: last_box ? `${last_box.height};${last.style.height}` : '',
  };
}

// The animations running on `element` or its ancestors (an entry).
function entry_of(element) {
  return (document.getAnimations?.() ?? []).filter((a) => a.effect?.target?.contains?.(element) && a.playState === 'running');
}

// Hands `motion` of `ref`'s element to the shell as `name` while `look`
// (what it looks like, e.g. the dot's tone) is set: once any entry of the
// element has ended, and again whenever what it describes may have moved
// (a render, a transition's end, a window resize, a theme, the element's
// "motion-layout" event). True once the shell draws it, so that the page
// neither steps it nor shows its own (SHELL_DRAWN). With `resize`, a change
// of the newest child's height alone is described by it from the last
// description read (see resize_breath).
export function useShellMotion(ref, name, motion, look, describe, resize) {
  const painter = widget_motion_painter();
  const [drawn, set_drawn] = useState(false);
  const sent = useRef(null);
  const described = useRef(null);
  const send = useRef(() => {});

  useLayoutEffect(() => {
    const element = ref.current;
    if (!painter || !element || !look) return undefined;
    const started = performance.now();
    let live = true;
    let handed = false;
    let read_last = null;
    send.current = () => {
      if (!live || !handed) return;
      // Describing restyles the element (and so draws a frame): only when
      // where or how it is drawn may have changed.
      const key = layout_key(element);
      const last = described.current;
      if (last && key.place === last.place && key.size === last.size) return;
      described.current = key;
      // The page's own step of the motion (until its effect has let go of
      // it) scales the box: only a read takes it off.
      const own_step = element.style.getPropertyValue(motion.property);
      let description = null;
      if (resize && read_last && last && key.place === last.place && !own_step) description = resize(element, read_last);
      if (!description) description = read_last = read(element, motion, describe);
      const text = JSON.stringify(description);
      if (text === sent.current) return;
      const first = sent.current === null;
      sent.current = text;
      // A motion the page ran until now goes on from where it is.
      const phase = first && description ? { phase: Math.round((performance.now() - started) % motion.period) } : {};
      painter.draw(name, description && { ...description, ...phase });
    };
    const hand_over = () => {
      if (!live) return;
      handed = true;
      send.current();
      set_drawn(true);
    };
    const entry = entry_of(element);
    if (entry.length) Promise.all(entry.map((a) => a.finished.catch(() => {}))).then(hand_over);
    else hand_over();
    const again = () => send.current();
    const settled = (e) => {
      if (e.target === element || e.target === element.firstElementChild) again();
    };
    const theme = new MutationObserver(again);
    theme.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    element.addEventListener('transitionend', settled);
    element.addEventListener('motion-layout', again);
    window.addEventListener('resize', again);
    return () => {
      live = false;
      theme.disconnect();
      element.removeEventListener('transitionend', settled);
      element.removeEventListener('motion-layout', again);
      window.removeEventListener('resize', again);
      send.current = () => {};
      if (sent.current !== null) painter.draw(name, null);
      sent.current = null;
      described.current = null;
      set_drawn(false);
    };
  }, [ref, name, motion, look, describe, resize, painter]);

  // Every render may have moved it.
  useLayoutEffect(() => send.current());
  return drawn;
}
