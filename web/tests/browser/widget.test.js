// The floating widget's frame at the window sizes of its modes: the dot and
// the bar of an unpaired computer, mode switches that never overlap, the
// shell's own modes, dragging, the pause countdown, repeats of the status
// that are not drawn again, and the bar folding away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, install_paused_clock, open_browser, set_reply, until, with_painter } from '../support/browser.js';
import { status, unpaired_status } from '../support/fixtures.js';
import { detail } from '../support/panel_fixtures.js';
import { WIDGET_SIZES as SIZES } from '../support/widget_window.js';
import { BREATH, PULSE } from '../../src/mini/stepped_motion.js';

const NOW = new Date('2026-03-02T09:00:00Z').getTime();
// Time stands still but for the test's runFor; `appear` moves it on in
// small steps until the page has drawn what the test waits for.
const fake_clock = (page) => install_paused_clock(page, NOW);
async function step_until(page, fn, arg) {
  for (let i = 0; i < 100; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(50);
  }
  throw new Error(`never true: ${fn}`);
}
const appear = (page, selector) => step_until(page, (s) => document.querySelector(s) !== null, selector);
const in_mode = (mode, over = {}) => ({ get_widget_mode: { value: { mode, up: false } }, ...over });
const text_of = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const widget_mode = (page) => page.evaluate(() => /mode-(\w+)/.exec(document.querySelector('.widget').className)?.[1]);

// Holds every set_widget_mode call until the test lets it answer, and counts
// how many were ever in flight together.
const held_switches = (page) =>
  page.addInitScript(() => {
    const inner = window.vantrelShell.invoke;
    const held = { waiting: [], in_flight: 0, most: 0 };
    window.__switches = held;
    window.vantrelShell.invoke = (command, args) => {
      if (command !== 'set_widget_mode') return inner(command, args);
      window.__shell.calls.push({ command, args: { ...args } });
      held.in_flight += 1;
      held.most = Math.max(held.most, held.in_flight);
      return new Promise((resolve) => held.waiting.push(() => {
        held.in_flight -= 1;
        resolve('down');
      }));
    };
  });

// Holds every call of `command` until the test answers it: window.__held.
const held_replies = (command) => (page) =>
  page.addInitScript((held_command) => {
    const inner = window.vantrelShell.invoke;
    window.__held = [];
    window.vantrelShell.invoke = (command, args) => {
      if (command !== held_command) return inner(command, args);
      window.__shell.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve) => window.__held.push(resolve));
    };
  }, command);

test('unpaired: the dot is titled not signed in, the bar reads Vantrel with the fixed wave', async () => {
  const dot = await open_browser({ viewport: SIZES.dot });
  try {
    const page = await dot.open('mini', { replies: { get_status: { value: unpaired_status() } } });
    await page.waitForSelector('.dot.warn');
    assert.deepEqual(
      await page.evaluate(() => ['title', 'aria-label'].map((a) => document.querySelector('.dot').getAttribute(a))),
      ['Vantrel — not signed in', 'Vantrel: not signed in. Open'],
    );
  } finally {
    await dot.close();
  }
  const bar = await open_browser({ viewport: SIZES.pill });
  try {
    // On a standing clock: the bar folds into the dot 10 s after it opened,
    // which real time reaches under load before the last look.
    const page = await bar.open('mini', {
      replies: in_mode('pill', { get_status: { value: unpaired_status({ today_sec: 4000 }) } }),
      before: fake_clock,
    });
    await appear(page, '.pill.signed-out');
    assert.equal(await text_of(page, '.pill-label'), 'Vantrel');
    assert.equal(await text_of(page, '.pill-time'), '00:00:00');
    assert.equal(await text_of(page, '.pill-chip'), 'Not signed in');
    assert.equal(await page.getAttribute('.pill-face', 'title'), 'Show sign in');
    const heights = await page.evaluate(() => [...document.querySelectorAll('.pill-wave-bar')].map((b) => b.style.height));
    assert.deepEqual(heights, [0.22, 0.55, 0.38, 0.72, 0.48, 0.88, 0.34, 1, 0.42, 0.78, 0.3, 0.62, 0.95, 0.5].map((v) => `${Math.round(18 + 82 * v)}%`));
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    const box = await page.locator('.pill').boundingBox();
    assert.deepEqual([box.x, box.y, box.width, box.height], [8, 8, 441, 64]);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]), [457, 80]);
  } finally {
    await bar.close();
  }
});

test('three quick face clicks send their switches one after another and end in the last mode asked for', async () => {
  const browser = await open_browser({ viewport: SIZES.pill });
  try {
    // On a standing clock, moved on by the test: the bar folds into the dot
    // 10 s after it opened, which real time reaches under load.
    const page = await browser.open('mini', {
      replies: in_mode('pill', { get_status: { value: status() } }),
      before: async (p) => {
        await held_switches(p);
        await fake_clock(p);
      },
    });
    await appear(page, '.mode-pill .pill-face');
    await page.evaluate(() => {
      for (let i = 0; i < 3; i += 1) document.querySelector('.pill-face').click();
    });
    for (let answered = 0; answered < 3; answered += 1) {
      await step_until(page, () => window.__switches.waiting.length > 0);
      await page.evaluate(() => window.__switches.waiting.shift()());
    }
    await appear(page, '.widget.mode-panel .panel');
    const held = await page.evaluate(() => window.__switches);
    assert.equal(held.most, 1, 'never two switches in flight');
    assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode), ['panel', 'panel', 'panel']);
    assert.equal(await page.getAttribute('.pill-face', 'title'), 'Hide session details');
    assert.equal(await page.getAttribute('.pill-mark', 'title'), 'Collapse to the bar');

    // The mark folds one level: the panel to the bar (drawn before it is
    // sent), then the bar to the dot.
    await page.evaluate(() => document.querySelector('.pill-mark').click());
    await step_until(page, () => window.__switches.waiting.length > 0);
    assert.equal(await widget_mode(page), 'pill');
    await page.evaluate(() => window.__switches.waiting.shift()());
    await page.evaluate(() => document.querySelector('.pill-mark').click());
    await step_until(page, () => window.__switches.waiting.length > 0);
    await page.evaluate(() => window.__switches.waiting.shift()());
    await appear(page, '.mode-dot .dot');
    assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode).slice(3), ['pill', 'dot']);
  } finally {
    await browser.close();
  }
});

test('the shell\'s modes are drawn without being sent back; "activity" is drawn as the panel', async () => {
  const browser = await open_browser({ viewport: SIZES.panel });
  try {
    const page = await browser.open('mini', { replies: { get_status: { value: status() }, get_widget_mode: { value: { mode: 'dot', up: false } } } });
    await page.waitForSelector('.mode-dot');
    const emit = (payload) => page.evaluate((p) => window.__shell.listeners['widget-mode'].forEach((cb) => cb(p)), payload);
    await until(page, () => window.__shell.listeners['widget-mode']?.length === 1);
    await emit({ mode: 'activity', up: true });
    await page.waitForSelector('.widget.mode-panel.up .panel');
    await emit({ mode: 'pill', up: false });
    await page.waitForSelector('.widget.mode-pill:not(.up)');
    assert.equal((await calls(page, 'set_widget_mode')).length, 0);
    assert.equal((await calls(page, 'get_app_icons')).length, 1, 'app icons asked for when the panel opened');
  } finally {
    await browser.close();
  }
});

test('shown again as the dot by the shell, the page drops the fold its hiding began', async () => {
  const browser = await open_browser({ viewport: SIZES.panel });
  try {
    const page = await browser.open('mini', { replies: { get_status: { value: status() } } });
    await page.waitForSelector('.widget');
    await until(page, () => window.__shell.listeners['widget-mode']?.length === 1);
    const emit = (payload) => page.evaluate((p) => window.__shell.listeners['widget-mode'].forEach((cb) => cb(p)), payload);
    await emit({ mode: 'panel', up: true });
    await page.waitForSelector('.widget.mode-panel .panel');
    // The blur of the hiding folds the panel: it draws the bar and waits a
    // frame; before that frame the shell shows the widget as the dot.
    await page.evaluate(async () => {
      window.dispatchEvent(new Event('blur'));
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
      window.__shell.listeners['widget-mode'].forEach((cb) => cb({ mode: 'dot', up: false }));
    });
    await page.waitForTimeout(300);
    await page.waitForSelector('.widget.mode-dot .dot');
    assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode), []);
  } finally {
    await browser.close();
  }
});

test('the marks are never dragged as images: the window is', async () => {
  const browser = await open_browser({ viewport: SIZES.pill });
  try {
    const page = await browser.open('mini', { replies: { get_status: { value: status() } } });
    await page.waitForSelector('.dot img');
    const refused = (selector) => page.evaluate((s) => {
      const img = document.querySelector(s);
      const drag = new DragEvent('dragstart', { bubbles: true, cancelable: true });
      img.dispatchEvent(drag);
      return [drag.defaultPrevented, img.draggable, getComputedStyle(img).webkitUserDrag];
    }, selector);
    assert.deepEqual(await refused('.dot img'), [true, false, 'none']);
    await page.click('.dot');
    await page.waitForSelector('.pill-mark img');
    assert.deepEqual(await refused('.pill-mark img'), [true, false, 'none']);
  } finally {
    await browser.close();
  }
});

test('a move of 5 px is still a click; 6 px drags the window and the click does nothing', async () => {
  const browser = await open_browser({ viewport: SIZES.dot });
  try {
    for (const [dx, dragged] of [[3, false], [4, false], [6, true]]) {
      // dx 3 with dy 4 is a 5 px move; 6 px in one direction is a drag.
      const dy = dx === 3 ? 4 : 0;
      const page = await browser.open('mini', { replies: { get_status: { value: status() } } });
      await page.waitForSelector('.dot');
      await page.mouse.move(30, 30);
      await page.mouse.down();
      await page.mouse.move(30 + dx, 30 + dy);
      await page.mouse.up();
      await page.waitForTimeout(200);
      const label = `${dx},${dy}`;
      assert.equal((await calls(page, 'window.startDragging')).length, dragged ? 1 : 0, label);
      assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode), dragged ? [] : ['pill'], label);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('the clock: a timed pause counts down, an open pause shows the day, an active session counts up', async () => {
  const browser = await open_browser({ viewport: SIZES.pill });
  try {
    const until_s = NOW / 1000 + 90;
    const cases = [
      // session, seconds later, clock then, label, dim
      [{ state: 'paused', pause: { reason: '15min', until: until_s, at: NOW / 1000 } }, 30, '00:01:00', 'PAUSED', true],
      [{ state: 'paused', pause: { reason: '15min', until: until_s, at: NOW / 1000 } }, 120, '00:00:00', 'PAUSED', true],
      [{ state: 'paused', pause: { reason: 'manual', until: null, at: NOW / 1000 } }, 30, '01:00:00', 'PAUSED', true],
      [{ state: 'active' }, 1, '01:00:01', 'SESSION', false],
      [{ state: 'stopped', pause: { reason: 'stopped', until: null, at: NOW / 1000 } }, 5, '01:00:00', 'STOPPED', true],
    ];
    for (const [session, later, clock, label, dim] of cases) {
      const page = await browser.open('mini', { replies: in_mode('pill', { get_status: { value: status({ today_sec: 3600, session }) } }), before: fake_clock });
      await appear(page, '.pill');
      await page.mouse.move(200, 40); // kept open while the pointer is over it
      await appear(page, '.widget:not([data-status-at=""])');
      if (session.pause?.until) assert.equal(await text_of(page, '.pill-time'), '00:01:30');
      await page.clock.runFor(later * 1000);
      const name = JSON.stringify([session.state, session.pause?.until, later]);
      assert.equal(await text_of(page, '.pill-time'), clock, name);
      assert.equal(await page.getAttribute('.pill-time', 'aria-label'), `Session time ${clock}`, name);
      assert.equal(await text_of(page, '.pill-label'), label, name);
      assert.equal(await page.evaluate(() => document.querySelector('.pill').classList.contains('dim')), dim, name);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('an identical status is drawn once while idle and every time while active; the dot polls every 5 s', async () => {
  const browser = await open_browser({ viewport: SIZES.dot });
  try {
    for (const [state, accepted] of [['idle', 1], ['active', 4]]) {
      const page = await browser.open('mini', { replies: { get_status: { value: status({ session: { state } }) } }, before: fake_clock });
      await appear(page, '.dot.on');
      await page.evaluate(() => {
        window.__drawn = new Set([document.querySelector('.widget').dataset.statusAt]);
        new MutationObserver(() => window.__drawn.add(document.querySelector('.widget').dataset.statusAt))
          .observe(document.querySelector('.widget'), { attributes: true, subtree: true, childList: true });
      });
      await page.clock.runFor(15_000);
      assert.equal((await calls(page, 'get_status')).length, 4, state);
      assert.equal(await page.evaluate(() => window.__drawn.size), accepted, state);
      assert.equal(await page.getAttribute('.dot', 'title'), 'Vantrel — tracking');
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

// A text node whose data is written again makes WebKit run its display link
// for half a second: at rest the bar and the panel put changed texts in as
// new nodes and write no others.
test('at rest the bar and the panel write no text node\'s data, while the clock and the polls go on', async () => {
  const browser = await open_browser({ viewport: SIZES.panel });
  try {
    for (const mode of ['pill', 'panel']) {
      const replies = in_mode(mode, { get_status: { value: status({ today_sec: 60 }) }, session_detail: { value: detail() } });
      const page = await browser.open('mini', { replies, before: fake_clock });
      await appear(page, mode === 'pill' ? '.pill' : '.vn-streak-time');
      await page.mouse.move(200, 40);
      await appear(page, '.widget:not([data-status-at=""])');
      await page.evaluate(() => {
        window.__rewritten = [];
        new MutationObserver((records) => {
          for (const r of records) if (r.type === 'characterData') window.__rewritten.push(r.target.parentElement?.className);
        }).observe(document, { subtree: true, characterData: true });
      });
      const shown = new Set([await text_of(page, '.pill-time')]);
      for (let i = 0; i < 10; i += 1) {
        await page.clock.runFor(500);
        shown.add(await text_of(page, '.pill-time'));
      }
      assert.ok(shown.size > 1, `${mode}: the clock moved`);
      assert.ok((await calls(page, 'get_status')).length >= 3, mode);
      assert.deepEqual(await page.evaluate(() => window.__rewritten), [], mode);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('the wave\'s heights ease out in pixel steps when the data moves them, at once with reduced motion', async () => {
  const heights = (page) => page.evaluate(() => [...document.querySelectorAll('.pill-wave-bar')].map((b) => b.style.height));
  for (const motion of ['no-preference', 'reduce']) {
    const browser = await open_browser({ reducedMotion: motion, viewport: SIZES.pill });
    try {
      const wave = Array(30).fill(0);
      const page = await browser.open('mini', { replies: in_mode('pill', { get_status: { value: status({ session: { wave } }) } }), before: fake_clock });
      await appear(page, '.pill-wave-bar');
      await page.mouse.move(200, 40); // kept open while the pointer is over it
      assert.deepEqual(await heights(page), Array(20).fill('18%'), motion);
      // The newest minute fills up: 18 % to 100 % of the 26 px box, 21 px.
      await set_reply(page, 'get_status', { value: status({ session: { wave: [...wave.slice(1), 1] } }) });
      await page.clock.runFor(2000);
      await until(page, () => document.querySelector('.pill-wave-bar:last-child').style.height !== '18%');
      const seen = [];
      for (let ms = 0; ms < 700; ms += 10) {
        seen.push((await heights(page)).at(-1));
        await page.clock.runFor(10);
      }
      assert.deepEqual((await heights(page)).slice(0, 19), Array(19).fill('18%'), motion);
      assert.equal(seen.at(-1), '100%', motion);
      const drawn = [...new Set(seen)].map((h) => parseFloat(h));
      if (motion === 'reduce') {
        assert.deepEqual(drawn, [100], JSON.stringify(seen));
      } else {
        // About a pixel a step, rising only, most of the way within 0.2 s.
        assert.ok(drawn.length >= 8, JSON.stringify(seen));
        assert.ok(drawn.every((h, i) => i === 0 || (h > drawn[i - 1] && ((h - drawn[i - 1]) * 26) / 100 <= 2.01)), JSON.stringify(seen));
        assert.ok(parseFloat(seen[20]) > 80, JSON.stringify(seen));
      }
    } finally {
      await browser.close();
    }
  }
});

test('the bar folds into the dot 10 s after the pointer leaves it, not while it is over it', async () => {
  const browser = await open_browser({ viewport: SIZES.pill });
  try {
    const page = await browser.open('mini', { replies: in_mode('pill', { get_status: { value: status() } }), before: fake_clock });
    await appear(page, '.mode-pill');
    await page.mouse.move(200, 40);
    await page.clock.runFor(25_000);
    assert.equal((await calls(page, 'set_widget_mode')).length, 0, 'kept open while hovered');
    await page.mouse.move(200, 200);
    await page.dispatchEvent('.widget', 'pointerleave');
    await page.clock.runFor(9_900);
    assert.equal((await calls(page, 'set_widget_mode')).length, 0);
    await page.clock.runFor(200);
    await appear(page, '.mode-dot');
    assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args), [{ mode: 'dot' }]);
  } finally {
    await browser.close();
  }
});

test('a finished sign-in opens the panel once; the panel folds on blur only after its first 800 ms', async () => {
  const browser = await open_browser({ viewport: SIZES.panel });
  try {
    const page = await browser.open('mini', { replies: { get_status: { value: status({ connect_state: 'done' }) } }, before: fake_clock });
    await appear(page, '.mode-panel .panel [data-page="ready"]');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.clock.runFor(400);
    assert.equal(await widget_mode(page), 'panel', 'still opening');
    await page.clock.runFor(500);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.clock.runFor(50);
    await appear(page, '.mode-pill');
    assert.equal(await text_of(page, '.pill-label'), 'READY');
    assert.equal(await text_of(page, '.pill-score-number'), '100%');
    assert.equal(await text_of(page, '.pill-band'), 'Connected');
    // Still ready at the next polls: the panel does not open again.
    await page.clock.runFor(6000);
    assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode), ['panel', 'pill']);
  } finally {
    await browser.close();
  }
});

test('details: today from local midnight, the icons already held, and a late answer to an older request dropped', async () => {
  const browser = await open_browser({ viewport: SIZES.pill });
  try {
    const page = await browser.open('mini', { replies: { get_status: { value: status() } }, before: held_replies('session_detail') });
    await page.waitForSelector('.mode-dot');
    await until(page, () => window.__held.length === 1);
    const emit = (payload) => page.evaluate((p) => window.__shell.listeners['widget-mode'].forEach((cb) => cb(p)), payload);
    await until(page, () => window.__shell.listeners['widget-mode']?.length === 1);
    await emit({ mode: 'pill', up: false });
    await until(page, () => window.__held.length === 2);
    await page.evaluate(() => window.__held[1]({ focusScore: 90, icons: { 'app:Mail': 'data:image/png;base64,AA==' } }));
    await page.evaluate(() => window.__held[0]({ focusScore: 10 }));
    await until(page, () => document.querySelector('.pill-score-number')?.textContent === '90');
    await page.waitForTimeout(100);
    assert.equal(await text_of(page, '.pill-band'), 'In flow');
    assert.equal(await text_of(page, '.pill-label'), 'FLOW');

    await emit({ mode: 'panel', up: false });
    await until(page, () => window.__held.length === 3);
    const sent = (await calls(page, 'session_detail')).map((c) => c.args);
    const midnight = await page.evaluate(() => new Date().setHours(0, 0, 0, 0));
    assert.deepEqual(sent, [
      { sinceMs: midnight, haveIcons: [] },
      { sinceMs: midnight, haveIcons: [] },
      { sinceMs: midnight, haveIcons: ['app:Mail'] },
    ]);
  } finally {
    await browser.close();
  }
});

test('with the shell\'s painter the breathing bar and the chip\'s pulse are handed to it once the panel has come in, as the style sheet draws them', async () => {
  const browser = await open_browser({ viewport: SIZES.panel });
  try {
    const wave = Array(30).fill(0.5);
    // On real time throughout: moving the page's clock (as `appear` does)
    // would install a fake one whose performance.now() starts again from 0,
    // behind what the page read before (a negative phase).
    const page = await browser.open('mini', { replies: in_mode('panel', { get_status: { value: status({ session: { wave } }) } }), before: with_painter });
    // Handed over, and the page's own step let go on its next frame.
    await until(page, () => {
      const wave = document.querySelector('.pill-wave.live.shell-drawn');
      const chip = document.querySelector('.vn-state-chip.on.shell-drawn');
      return wave && chip && !wave.style.getPropertyValue('--breath') && !chip.style.getPropertyValue('--pulse');
    });
    const last = (name) => page.evaluate((n) => window.__motions.filter((m) => m.name === n).at(-1)?.motion, name);
    const px = (v) => Number(v.toFixed(3));
    const drawn = await page.evaluate(() => {
      const bar = document.querySelector('.pill-wave-bar:last-child');
      const dot = document.querySelector('.vn-state-dot');
      const b = bar.getBoundingClientRect();
      const d = dot.getBoundingClientRect();
      return {
        bar: [b.left, b.bottom, b.width, b.height], background: getComputedStyle(bar).backgroundColor,
        dot: [d.left + d.width / 2, d.top + d.height / 2, d.width / 2],
        own: [getComputedStyle(bar).visibility, getComputedStyle(dot).boxShadow],
        properties: [document.querySelector('.pill-wave').style.getPropertyValue('--breath'),
          document.querySelector('.vn-state-chip').style.getPropertyValue('--pulse')],
      };
    });
    assert.deepEqual(drawn.own, ['hidden', 'none'], 'the page draws neither itself');
    assert.deepEqual(drawn.properties, ['', ''], 'nor steps them');

    const breath = await last('breath');
    const [left, bottom, width, height] = drawn.bar;
    const rgb = drawn.background.match(/\d+/g).slice(0, 3).map(Number);
    assert.ok(breath.phase >= 0 && breath.phase < 1600, JSON.stringify(breath));
    delete breath.phase;
    assert.deepEqual(breath, {
      shape: 'bar', left: px(left), bottom: px(bottom), width: px(width), corner: 1.5, color: [...rgb, 1], period: 1600,
      frames: BREATH.frames.map(({ at, value }) => ({ at, height: px(height * (1 - 0.3 * value)), opacity: 1 })),
    });

    const pulse = await last('pulse');
    const [cx, cy, inner] = drawn.dot;
    assert.equal(inner, 4);
    delete pulse.phase;
    assert.deepEqual({ ...pulse, color: pulse.color.slice(3) }, {
      shape: 'ring', cx: px(cx), cy: px(cy), color: [1], period: 2400,
      frames: PULSE.frames.map(({ at, value }) => ({ at, radius: px(7 + 3 * value), width: px(3 + 3 * value), opacity: px(1 - value) })),
    });

    // The newest minute grows: the breathing bar is described again at each
    // step of its height, without restyling the wave for it.
    await page.evaluate(() => {
      window.__restyled = [];
      new MutationObserver((records) => records.forEach((r) => window.__restyled.push(r.attributeName)))
        .observe(document.querySelector('.pill-wave'), { attributes: true });
    });
    const sent = await page.evaluate(() => window.__motions.length);
    await set_reply(page, 'get_status', { value: status({ session: { wave: [...wave.slice(1), 0.8] } }) });
    await until(page, () => document.querySelector('.pill-wave-bar:last-child').style.height === '84%');
    await page.waitForTimeout(100);
    const grown = await page.evaluate(() => document.querySelector('.pill-wave-bar:last-child').getBoundingClientRect().height);
    const resized = await last('breath');
    assert.ok(grown > height + 6, `${grown} px`);
    assert.deepEqual(resized, {
      shape: 'bar', left: px(left), bottom: px(bottom), width: px(width), corner: 1.5, color: [...rgb, 1], period: 1600,
      frames: BREATH.frames.map(({ at, value }) => ({ at, height: px(grown * (1 - 0.3 * value)), opacity: 1 })),
    });
    assert.ok((await page.evaluate(() => window.__motions.length)) - sent >= 2, 'a description at each step');
    assert.deepEqual(await page.evaluate(() => window.__restyled), []);
    // The page's own step of the breath (as while it hands the motion over)
    // scales the bar: that is no new height.
    await page.evaluate(() => {
      const box = document.querySelector('.pill-wave');
      box.style.setProperty('--breath', '1');
      box.dispatchEvent(new Event('motion-layout'));
      box.style.removeProperty('--breath');
    });
    assert.deepEqual((await last('breath')).frames, resized.frames);

    // Folded to the dot: neither is drawn any more.
    await until(page, () => window.__shell.listeners['widget-mode']?.length === 1);
    await page.evaluate(() => window.__shell.listeners['widget-mode'].forEach((cb) => cb({ mode: 'dot', up: false })));
    await page.waitForSelector('.mode-dot .dot');
    assert.deepEqual([await last('breath'), await last('pulse')], [null, null]);
  } finally {
    await browser.close();
  }
});
