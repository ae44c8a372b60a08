// The look both windows share: the faces, the themes' colours, the widget's
// transparent dot in its 64 px window, its ring's motion and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, until, with_painter } from '../support/browser.js';
import { paired_replies, unpaired_status } from '../support/fixtures.js';
import { RING } from '../../src/mini/stepped_motion.js';
import { fake_visibility, set_hidden } from '../support/visibility.js';

const style_of = (page, selector, props, pseudo = null) =>
  page.evaluate(([s, p, ps]) => {
    const cs = getComputedStyle(document.querySelector(s), ps);
    return Object.fromEntries(p.map((k) => [k, cs.getPropertyValue(k).trim()]));
  }, [selector, props, pseudo]);

test('the widget draws only its dot in the 64 px window, dark in the light theme and light in the dark one', async () => {
  for (const [scheme, fill, icon_filter] of [['light', 'rgb(17, 17, 17)', 'none'], ['dark', 'rgb(244, 244, 242)', 'invert(1)']]) {
    const browser = await open_browser({ colorScheme: scheme, viewport: { width: 64, height: 64 } });
    try {
      const page = await browser.open('mini');
      await page.waitForSelector('.dot');
      const box = await page.locator('.dot').boundingBox();
      assert.deepEqual(box, { x: 12, y: 12, width: 40, height: 40 });
      for (const s of ['html', 'body', '#root']) {
        assert.equal((await style_of(page, s, ['background-color']))['background-color'], 'rgba(0, 0, 0, 0)', s);
      }
      assert.equal((await style_of(page, '.dot', ['--ink']))['--ink'], fill === 'rgb(17, 17, 17)' ? '#111' : '#f4f4f2');
      assert.match((await style_of(page, '.dot', ['background-image']))['background-image'], new RegExp(`radial-gradient.*${fill.replace(/[()]/g, '\\$&')}`));
      assert.equal((await style_of(page, '.dot-icon', ['filter'])).filter, icon_filter);
      assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]), [64, 64]);
    } finally {
      await browser.close();
    }
  }
});

test('the main window uses Figtree from the own origin, its tokens per theme and an inverted word mark when dark', async () => {
  const browser = await open_browser({ colorScheme: 'dark' });
  try {
    const page = await browser.open('main', { replies: paired_replies() });
    await page.waitForSelector('.vn-wordmark');
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('14px Figtree')), true);
    assert.ok(page.requested.some((p) => /^\/assets\/figtree-latin-var-[\w-]{8}\.woff2$/.test(p)));
    const dark = await style_of(page, 'body', ['background-color', 'color', 'font-size', 'font-family']);
    assert.deepEqual(dark, { 'background-color': 'rgb(20, 20, 20)', color: 'rgb(244, 244, 242)', 'font-size': '14px', 'font-family': 'Figtree, Inter, system-ui, sans-serif' });
    assert.equal((await style_of(page, '.vn-wordmark', ['filter'])).filter, 'invert(1)');

    await page.click('button[aria-label="Dark mode"]');
    const light = await style_of(page, 'body', ['background-color', 'color']);
    assert.deepEqual(light, { 'background-color': 'rgb(245, 245, 243)', color: 'rgb(20, 20, 20)' });
    assert.equal((await style_of(page, '.vn-wordmark', ['filter'])).filter, 'none');
    assert.deepEqual(await page.evaluate(() => document.documentElement.scrollWidth), 420);
  } finally {
    await browser.close();
  }
});

// The ring's scale and opacity as drawn (scale 1 when it has no transform).
const ring_now = (page) =>
  page.evaluate(() => {
    const cs = getComputedStyle(document.querySelector('.dot'), '::after');
    const scale = cs.transform === 'none' ? 1 : new DOMMatrix(cs.transform).a;
    return [Number(scale.toFixed(3)), Number(Number(cs.opacity).toFixed(3)), cs.animationName];
  });

test('the dot\'s ring grows and fades in steps every 2.8 s, stands still with reduced motion, and waits while hidden', async () => {
  for (const motion of ['no-preference', 'reduce']) {
    const browser = await open_browser({ reducedMotion: motion, viewport: { width: 64, height: 64 } });
    try {
      const page = await browser.open('mini', {
        replies: paired_replies(),
        before: async (p) => {
          await fake_visibility(p);
          await p.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
        },
      });
      await page.waitForSelector('.dot.on');
      await page.clock.pauseAt(new Date('2026-03-02T09:01:00Z'));
      // Two periods in 20 ms samples.
      const seen = [];
      for (let ms = 0; ms < 5600; ms += 20) {
        seen.push(await ring_now(page));
        await page.clock.runFor(20);
      }
      assert.ok(seen.every(([, , name]) => name === 'none'), motion);
      if (motion === 'reduce') {
        assert.ok(seen.every(([scale, opacity]) => scale === 1 && opacity === 1), JSON.stringify(seen));
      } else {
        // Scale and fade go together: opacity 1 at scale 1, 0 at 1.35.
        for (const [scale, opacity] of seen) assert.ok(Math.abs(opacity - (1 - (scale - 1) / 0.35)) < 0.01, `${scale} ${opacity}`);
        const starts = seen.flatMap(([scale], i) => (i > 0 && scale < seen[i - 1][0] ? [i] : []));
        assert.ok(starts.length >= 2, JSON.stringify(seen));
        for (let i = 1; i < starts.length; i += 1) assert.ok(Math.abs((starts[i] - starts[i - 1]) * 20 - 2800) <= 20);
        const period = seen.slice(starts[0], starts[1]);
        assert.deepEqual(period[0], [1, 1, 'none']);
        // A few even steps out to 1.35, fastest at first, all within 1.3 s.
        assert.equal(new Set(period.map(([scale]) => scale)).size, 8, JSON.stringify(period));
        assert.ok(period.findIndex(([scale]) => scale === 1.35) * 20 < 1300, JSON.stringify(period));
        assert.ok(period[10][0] >= 1.1, JSON.stringify(period));
        // Hidden: the ring rests and nothing is left to move it.
        await set_hidden(page, true);
        assert.deepEqual(await ring_now(page), [1, 1, 'none']);
        await page.clock.runFor(1000);
        assert.deepEqual(await ring_now(page), [1, 1, 'none']);
        await set_hidden(page, false);
        await page.clock.runFor(400);
        assert.ok((await ring_now(page))[0] > 1.1);
      }
      assert.equal((await style_of(page, '.dot', ['transition-duration']))['transition-duration'], motion === 'reduce' ? '0s' : '0.2s');
    } finally {
      await browser.close();
    }
  }
});

test('with the shell\'s painter the dot hands it its ring as the style sheet draws it, hovered too, and steps none itself', async () => {
  // Each frame of the stepped motion as the style sheet draws it: a 20 px
  // ring with a 2 px border, scaled by 1 + 0.35 v (and the hover's 1.06),
  // at opacity 1 - v.
  const frames = (grow) => RING.frames.map(({ at, value }) => {
    const scale = Number((1 + 0.35 * value).toFixed(4)) * grow;
    return { at, radius: Number((20 * scale).toFixed(3)), width: Number((2 * scale).toFixed(3)), opacity: Number((1 - value).toFixed(3)) };
  });
  for (const [replies, tone, color] of [
    [paired_replies(), 'on', [143, 214, 146, 0.75]],
    [{ get_status: { value: unpaired_status() } }, 'warn', [245, 180, 80, 0.9]],
  ]) {
    const browser = await open_browser({ viewport: { width: 64, height: 64 } });
    try {
      const page = await browser.open('mini', { replies, before: with_painter });
      await page.waitForSelector(`.dot.${tone}.shell-drawn`);
      const sent = () => page.evaluate(() => window.__motions);
      const [first] = await sent();
      assert.equal(first.name, 'ring');
      assert.ok(first.motion.phase >= 0 && first.motion.phase < 2800, JSON.stringify(first));
      delete first.motion.phase;
      assert.deepEqual(first.motion, { shape: 'ring', cx: 32, cy: 32, color, period: 2800, frames: frames(1) }, tone);
      assert.equal((await style_of(page, '.dot', ['visibility'], '::after')).visibility, 'hidden');
      await page.waitForTimeout(700);
      assert.equal(await page.evaluate(() => document.querySelector('.dot').style.getPropertyValue('--ring')), '');
      assert.equal((await sent()).length, 1, 'nothing sent while the ring just runs');

      // Hovered, the dot grows to 1.06 and its ring with it, about the same centre.
      await page.mouse.move(32, 32);
      await until(page, () => window.__motions.length === 2);
      const hovered = (await sent())[1].motion;
      for (const [i, f] of frames(1.06).entries()) {
        assert.ok(Math.abs(hovered.frames[i].radius - f.radius) < 0.01 && Math.abs(hovered.frames[i].width - f.width) < 0.01, JSON.stringify(hovered));
      }
      assert.deepEqual([hovered.cx, hovered.cy, hovered.phase], [32, 32, undefined]);

      // Out of the dot form, no ring.
      await until(page, () => window.__shell.listeners['widget-mode']?.length === 1);
      await page.evaluate(() => window.__shell.listeners['widget-mode'].forEach((cb) => cb({ mode: 'pill', up: false })));
      await page.waitForSelector('.widget.mode-pill');
      assert.deepEqual((await sent()).filter((m) => m.name === 'ring').at(-1).motion, null);
    } finally {
      await browser.close();
    }
  }
});
