// The widget's looping motions (the dot's ring, the breathing wave bar, the
// panel's pulsing chip), drawn in as few frames as the eye needs.
//
// A CSS animation makes WebKit draw every display frame, 60 a second for as
// long as the widget shows, and on a machine without a GPU each frame costs
// about the same whatever changed (a few ms of CPU across the program and its
// web process, mostly the fixed cost of handing a frame between them).
// These motions are small and slow, and the ring's strong ease-out does
// nearly all of its growing and fading in its first second. So the motion's
// progress is written to a custom property of the element only when it has
// moved by one even step, each step shown from the moment the eased curve
// passes halfway to it (never more than half a step from the curve); the
// style sheet turns the property into the transform, opacity or shadow.
// Between steps nothing is drawn; nothing runs while the page is hidden or
// covered, nor when the system asks for reduced motion. Where the shell
// offers to draw them (shell_motion.js), the page hands these frames over
// and draws none of them.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

export const EASE_OUT = [0.22, 1, 0.36, 1];
export const EASE_IN_OUT = [0.42, 0, 0.58, 1];

// The time (0..1) at which the cubic Bézier timing curve reaches `progress`.
export function time_at_progress([x1, y1, x2, y2], progress) {
  const curve = (a, b, s) => 3 * (1 - s) * (1 - s) * s * a + 3 * (1 - s) * s * s * b + s * s * s;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i += 1) {
    const mid = (lo + hi) / 2;
    if (curve(y1, y2, mid) < progress) lo = mid;
    else hi = mid;
  }
  return curve(x1, x2, (lo + hi) / 2);
}

// The frames of one period: [{ at: ms into the period, value }], the first at
// 0. `segments` cut the period: each runs until its `until` (a fraction of the
// period) from value `from` to value `to` along its easing, in `steps` steps.
export function motion_frames({ period, segments, steps }) {
  const frames = [{ at: 0, value: segments[0].from }];
  let start = 0;
  for (const { until, from, to, easing } of segments) {
    for (let k = 1; k <= steps; k += 1) {
      const at = Math.round((start + (until - start) * time_at_progress(easing, (k - 0.5) / steps)) * period);
      frames.push({ at, value: Number((from + ((to - from) * k) / steps).toFixed(4)) });
    }
    start = until;
  }
  return frames;
}

// Grows from scale 1 to 1.35 and fades every 2.8 s (--ring: 0 to 1).
export const RING = {
  property: '--ring',
  period: 2800,
  frames: motion_frames({ period: 2800, steps: 7, segments: [{ until: 1, from: 0, to: 1, easing: EASE_OUT }] }),
};

// A motion out to 1 and back to 0, each half along `easing`.
function there_and_back(property, period, easing, steps) {
  const segments = [
    { until: 0.5, from: 0, to: 1, easing },
    { until: 1, from: 1, to: 0, easing },
  ];
  return { property, period, frames: motion_frames({ period, steps, segments }) };
}

// Shrinks to 0.7 of its height and back every 1.6 s (--breath: 0 to 1 and back).
export const BREATH = there_and_back('--breath', 1600, EASE_IN_OUT, 4);

// The glow ring widens and fades out and comes back every 2.4 s (--pulse).
export const PULSE = there_and_back('--pulse', 2400, EASE_OUT, 4);

// The wave bars' heights ease out over 0.6 s whenever the data moves them.
// Most moves are a fraction of a pixel (the newest minute grows a little with
// every poll), which a CSS transition would still draw in 36 frames; here a
// move takes as many even steps as it travels pixels (rounded up), each shown
// when the curve passes halfway to it, so the bar is never more than half a
// pixel from the curve. A move of a pixel or less is drawn at once: eased, it
// would be the same single step some 60 ms later, a frame of its own rather
// than part of the one that brought the new height.
export const HEIGHT_EASE_MS = 600;

// The frames of one height change (in % of a box `box_px` tall), after its
// start: [{ at: ms after the change, value: % }], the last one `to`.
export function height_frames(from, to, box_px) {
  const steps = Math.ceil((Math.abs(to - from) * box_px) / 100 - 1e-9);
  if (steps <= 1) return [{ at: 0, value: to }];
  const segments = [{ until: 1, from, to, easing: EASE_OUT }];
  return motion_frames({ period: HEIGHT_EASE_MS, steps, segments }).slice(1);
}

// Draws the heights (in %) of the children of the element of `ref`, each
// change eased in pixel steps from what is drawn at that moment. A new bar,
// a hidden page and reduced motion take the height at once.
export function useSteppedHeights(ref, heights) {
  const shown = useRef([]);
  const key = heights.join(',');
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return undefined;
    const bars = [...box.children];
    const at_once = document.hidden || window.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches;
    const draw = (i, value) => {
      shown.current[i] = value;
      bars[i].style.height = `${value}%`;
      // The newest bar's height is part of its breathing motion.
      if (i === bars.length - 1) box.dispatchEvent(new Event('motion-layout'));
    };
    const moves = [];
    bars.forEach((bar, i) => {
      // A bar made anew (no height of its own yet) has nothing drawn to ease from.
      const from = bar.style.height ? shown.current[i] : undefined;
      const to = heights[i];
      if (from === to) return;
      if (from === undefined || at_once) draw(i, to);
      else moves.push({ i, frames: height_frames(from, to, box.clientHeight), next: 0 });
    });
    shown.current.length = bars.length;
    const started = performance.now();
    let timer = null;
    const step = () => {
      const elapsed = performance.now() - started;
      let wake = Infinity;
      for (const move of moves) {
        const { frames } = move;
        let reached = null;
        while (move.next < frames.length && frames[move.next].at <= elapsed) reached = frames[move.next++].value;
        if (reached !== null) draw(move.i, reached);
        if (move.next < frames.length) wake = Math.min(wake, frames[move.next].at);
      }
      timer = wake === Infinity ? null : setTimeout(step, Math.max(1, wake - elapsed));
    };
    step();
    return () => clearTimeout(timer);
  }, [ref, key]);
}

// The index of the frame shown `phase` ms into the period.
export function frame_at(frames, phase) {
  let i = 0;
  while (i + 1 < frames.length && frames[i + 1].at <= phase) i += 1;
  return i;
}

// Runs `motion` on the element of `ref` while `on`.
export function useSteppedMotion(ref, motion, on) {
  useEffect(() => {
    const element = ref.current;
    if (!on || !element) return undefined;
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    const { property, period, frames } = motion;
    const started = performance.now();
    let timer = null;
    let shown = null;
    const show = () => {
      const phase = (performance.now() - started) % period;
      const i = frame_at(frames, phase);
      if (frames[i].value !== shown) {
        shown = frames[i].value;
        element.style.setProperty(property, String(shown));
      }
      const next = i + 1 < frames.length ? frames[i + 1].at : period;
      timer = setTimeout(show, Math.max(1, next - phase));
    };
    const stop = () => {
      clearTimeout(timer);
      timer = null;
      shown = null;
      element.style.removeProperty(property);
    };
    const follow = () => {
      if (document.hidden || reduce?.matches) stop();
      else if (timer === null) show();
    };
    follow();
    document.addEventListener('visibilitychange', follow);
    reduce?.addEventListener?.('change', follow);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', follow);
      reduce?.removeEventListener?.('change', follow);
    };
  }, [ref, motion, on]);
}
