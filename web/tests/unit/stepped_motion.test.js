// The widget's looping motions in steps: each shows the eased curve of its
// style-sheet timing to within half a step at every moment of its period.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BREATH, HEIGHT_EASE_MS, PULSE, RING, frame_at, height_frames, motion_frames } from '../../src/mini/stepped_motion.js';

// The CSS timing curve y(x), found by sampling its parameter densely: an
// independent reading of the curve the stepped frames stand in for.
function css_curve([x1, y1, x2, y2]) {
  const b = (a, c, s) => 3 * (1 - s) * (1 - s) * s * a + 3 * (1 - s) * s * s * c + s * s * s;
  const points = [];
  for (let i = 0; i <= 20000; i += 1) points.push([b(x1, x2, i / 20000), b(y1, y2, i / 20000)]);
  return (x) => {
    let i = 0;
    while (i + 1 < points.length && points[i + 1][0] <= x) i += 1;
    return points[i][1];
  };
}
const ease_out = css_curve([0.22, 1, 0.36, 1]);
const ease_in_out = css_curve([0.42, 0, 0.58, 1]);

// What the CSS keyframes drew: value (0 to 1) at a fraction of the period.
const cases = [
  { name: 'ring', motion: RING, period: 2800, steps: 7, value: (t) => ease_out(t) },
  { name: 'breath', motion: BREATH, period: 1600, steps: 4, value: (t) => (t < 0.5 ? ease_in_out(2 * t) : 1 - ease_in_out(2 * t - 1)) },
  { name: 'pulse', motion: PULSE, period: 2400, steps: 4, value: (t) => (t < 0.5 ? ease_out(2 * t) : 1 - ease_out(2 * t - 1)) },
];

test('every stepped motion stays within half a step of its eased curve over the whole period', () => {
  for (const { name, motion, period, steps, value } of cases) {
    assert.equal(motion.period, period, name);
    const { frames } = motion;
    assert.deepEqual(frames[0], { at: 0, value: 0 }, name);
    for (let i = 1; i < frames.length; i += 1) {
      assert.ok(frames[i].at > frames[i - 1].at && frames[i].at < period, `${name}: frame ${i} at ${frames[i].at}`);
      assert.ok(Math.abs(Math.abs(frames[i].value - frames[i - 1].value) - 1 / steps) < 1e-3, `${name}: step ${i}`);
    }
    for (let ms = 0; ms < period; ms += 1) {
      const shown = frames[frame_at(frames, ms)].value;
      const drawn = value(ms / period);
      // A millisecond of rounding where the curve is steepest.
      const slack = Math.abs(value((ms + 1) / period) - drawn) + 1e-3;
      assert.ok(Math.abs(shown - drawn) <= 0.5 / steps + slack, `${name} at ${ms} ms: ${shown} for ${drawn.toFixed(3)}`);
    }
  }
});

test('the ring ends invisible and its last steps come within its first 1.3 s', () => {
  const last = RING.frames.at(-1);
  assert.equal(last.value, 1);
  assert.ok(last.at < 1300, `the last step at ${last.at} ms`);
  // Segments join: a motion back and forth turns at its middle.
  const there = motion_frames({ period: 1000, steps: 2, segments: [
    { until: 0.5, from: 0, to: 1, easing: [0, 0, 1, 1] },
    { until: 1, from: 1, to: 0, easing: [0, 0, 1, 1] },
  ] });
  assert.deepEqual(there, [
    { at: 0, value: 0 }, { at: 125, value: 0.5 }, { at: 375, value: 1 }, { at: 625, value: 0.5 }, { at: 875, value: 0 },
  ]);
});

test('a wave bar\'s height eases out in steps of at most a pixel, never more than half a pixel from the curve; a pixel or less at once', () => {
  const box = 26;
  // from %, to %, steps (pixels travelled, rounded up; a pixel or less at once)
  for (const [from, to, steps] of [[18, 100, 22], [100, 18, 22], [40, 44, 2], [50, 56, 2], [18, 19, 0], [21.5, 18, 0], [60, 60, 0]]) {
    const frames = height_frames(from, to, box);
    const name = `${from} -> ${to}`;
    assert.equal(frames.at(-1).value, to, name);
    if (steps === 0) {
      assert.deepEqual(frames, [{ at: 0, value: to }], name);
      continue;
    }
    assert.equal(frames.length, steps, name);
    assert.ok(frames.every((f, i) => f.at > (i ? frames[i - 1].at : 0) && f.at < HEIGHT_EASE_MS), name);
    for (let ms = 0; ms < HEIGHT_EASE_MS; ms += 1) {
      const i = frames.findLastIndex((f) => f.at <= ms);
      const shown_px = ((i < 0 ? from : frames[i].value) * box) / 100;
      const curve_px = ((from + (to - from) * ease_out(ms / HEIGHT_EASE_MS)) * box) / 100;
      const slack = (Math.abs(ease_out((ms + 1) / HEIGHT_EASE_MS) - ease_out(ms / HEIGHT_EASE_MS)) * Math.abs(to - from) * box) / 100;
      assert.ok(Math.abs(shown_px - curve_px) <= 0.5 + slack + 1e-6, `${name} at ${ms} ms: ${shown_px} px for ${curve_px} px`);
    }
  }
});
