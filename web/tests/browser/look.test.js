// The look both windows share: the faces, the themes' colours, the widget's
// transparent dot in its 64 px window and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser } from '../support/browser.js';
import { paired_replies } from '../support/fixtures.js';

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

test('with reduced motion nothing animates', async () => {
  for (const [motion, ring] of [['no-preference', 'dot-ring'], ['reduce', 'none']]) {
    const browser = await open_browser({ reducedMotion: motion, viewport: { width: 64, height: 64 } });
    try {
      const page = await browser.open('mini');
      await page.waitForSelector('.dot');
      await page.evaluate(() => document.querySelector('.dot').setAttribute('class', 'dot on'));
      assert.equal((await style_of(page, '.dot', ['animation-name'], '::after'))['animation-name'], ring, motion);
      assert.equal((await style_of(page, '.dot', ['transition-duration']))['transition-duration'], motion === 'reduce' ? '0s' : '0.2s');
    } finally {
      await browser.close();
    }
  }
});
