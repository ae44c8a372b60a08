// The widget's pages as the program loads them: the built pages with the
// frame's own Mini module in the window "mini", the stub shell resizing the
// window for each mode. The page changes the panel makes itself, one skip
// store behind every place that asks the work question, the status poll at
// each mode change, and a fractional average score.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls } from '../support/browser.js';
import { detail, run, session, status } from '../support/panel_fixtures.js';
import { open_widget, open_widget_browser, settle } from '../support/widget_window.js';

let browser;
before(async () => {
  browser = await open_widget_browser();
});
after(async () => {
  await browser?.close();
});

const SKIP_KEY = 'vantrel.ask.skipped';
const page_name = (page) => page.evaluate(() => document.querySelector('.panel[data-page]')?.dataset.page ?? null);
const on_page = (page, name) => settle(page, (n) => document.querySelector('.panel[data-page]')?.dataset.page === n, name);
const commands = async (page) => (await calls(page)).map((c) => c.command);
// A DOM click: the bar's question lies below the bar's window size.
const press = (page, selector) => page.locator(selector).evaluate((button) => button.click());
const count = async (page, command) => (await calls(page, command)).length;

test('the recent-activity page and the settings page go back home', async () => {
  const page = await open_widget(browser, { get_status: { value: status() }, session_detail: { value: detail() } }, { mode: 'panel' });
  await on_page(page, 'home');
  await page.click('text=View all');
  await on_page(page, 'recent');
  await page.click('.recent button[aria-label="Back"]');
  await on_page(page, 'home');
  await page.click('.vn-panel-head button[aria-label="Settings"]');
  await on_page(page, 'settings');
  await page.click('.settings button[aria-label="Back"]');
  await on_page(page, 'home');
  assert.deepEqual(page.page_errors, []);
  await page.close();
});

test('the extension prompt after two minutes of a browser in front: each way out goes home, settings opens settings', async () => {
  const browser_in_front = status({ browser_focused: true, session: session({ current_app: 'Firefox' }) });
  const WATCHED = ['open_extension_page', 'dismiss_extension_prompt'];
  const cases = [
    // the button, the commands it sends, the page after it
    ['.extension .vn-link:text-is("Not now")', ['dismiss_extension_prompt'], 'home'],
    ['.vn-panel-head button[aria-label="Close"]', ['dismiss_extension_prompt'], 'home'],
    ['.extension button:has-text("Install the extension")', ['open_extension_page', 'dismiss_extension_prompt'], 'home'],
    ['.vn-panel-head button[aria-label="Settings"]', [], 'settings'],
  ];
  for (const [button, sent, then] of cases) {
    const page = await open_widget(browser, { get_status: { value: browser_in_front }, session_detail: { value: detail() } });
    await settle(page, () => document.querySelector('.widget').dataset.statusAt !== '');
    await page.clock.runFor(120_000);
    await settle(page, () => document.querySelector('.widget.mode-panel .extension'));
    assert.equal(await page.locator('.extension h2').innerText(), 'See the site, not just Firefox');
    const polls = await count(page, 'get_status');
    await page.click(button);
    await on_page(page, then);
    if (sent.length) await settle(page, (n) => window.__shell.calls.filter((c) => c.command === 'get_status').length > n, polls);
    assert.deepEqual((await commands(page)).filter((c) => WATCHED.includes(c)), sent, button);
    // What the prompt answered stays answered: the panel is still open and
    // its header now closes it to the bar.
    assert.equal(await page.evaluate(() => window.__widget.mode), 'panel', button);
    await page.clock.runFor(130_000);
    assert.equal(await page.locator('.extension').count(), 0, button);
    if (then === 'home') {
      await page.click('.vn-panel-head button[aria-label="Close"]');
      await settle(page, () => document.querySelector('.widget.mode-pill'));
      assert.equal((await commands(page)).filter((c) => c === 'dismiss_extension_prompt').length, 1, button);
    }
    assert.deepEqual(page.page_errors, []);
    await page.close();
  }
});

test('a question postponed or answered in the bar or the panel leaves the bar, the dot and the panel', async () => {
  const figma = run({ appName: 'Safari', urlHost: 'www.Figma.com', title: 'Logo', category: 'design' });
  const cases = [
    // where it is asked, the button, whether a correction is sent
    ['pill', 'Not now', false],
    ['pill', 'Work', true],
    ['panel', 'Not now', false],
    ['panel', 'Not work', true],
  ];
  for (const [where, button, corrects] of cases) {
    const name = `${where} ${button}`;
    // Yesterday's store is no longer in force.
    const page = await open_widget(browser, { get_status: { value: status() }, session_detail: { value: detail({ ask: figma }) } },
      { storage: { [SKIP_KEY]: JSON.stringify({ day: '2026-12-13', keys: ['www.figma.com'] }) } });
    await settle(page, () => document.querySelector('.dot-badge.question'));
    await page.click('.dot');
    await settle(page, () => document.querySelector('.widget.mode-pill .pill-ask'));
    assert.equal(await page.locator('.pill-ask .vn-ask-text').innerText(), 'Was Figma work?');
    await page.mouse.move(200, 40); // the bar stays while the pointer is over it
    if (where === 'panel') {
      await page.click('.pill-face');
      await settle(page, () => document.querySelector('.widget.mode-panel .project-ask'));
    }
    const form = where === 'pill' ? '.pill-ask' : '.project-ask';
    const details = await count(page, 'session_detail');
    await press(page, `${form} button:text-is("${button}")`);
    await settle(page, (f) => !document.querySelector(f), form);
    assert.deepEqual(await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), SKIP_KEY),
      { day: '2026-12-14', keys: ['www.figma.com'] }, name);
    assert.equal(await count(page, 'correct_activity'), corrects ? 1 : 0, name);
    if (corrects) assert.ok(await count(page, 'session_detail') > details, `${name}: the details reload`);

    // The service still sends the question; no form shows it again.
    if (where === 'panel') {
      await page.click('.pill-face');
      await settle(page, () => document.querySelector('.widget.mode-pill'));
    }
    await page.clock.runFor(2500);
    assert.equal(await page.locator('.pill-ask').count(), 0, name);
    // A DOM click: under load the pointer's click waited in vain for the mark
    // to hold still for two frames while the bar settles.
    await press(page, '.pill-mark');
    await settle(page, () => document.querySelector('.widget.mode-dot .dot'));
    await page.clock.runFor(5500);
    assert.equal(await page.locator('.dot-badge.question').count(), 0, name);
    assert.deepEqual(page.page_errors, []);
    await page.close();
  }
});

test('the status is polled at once on every mode change, also between the bar and the panel', async () => {
  const page = await open_widget(browser, { get_status: { value: status() }, session_detail: { value: detail() } },
    { mode: 'pill', paused: true });
  await settle(page, () => document.querySelector('.widget').dataset.statusAt !== '');
  await page.mouse.move(200, 40);
  await page.clock.runFor(2500); // half way between two polls of the bar
  const polls = await count(page, 'get_status');

  // The page's effects run on its next frame, which the paused clock holds
  // until it moves on a little.
  await page.click('.pill-face');
  await settle(page, () => document.querySelector('.widget.mode-panel'));
  await page.clock.runFor(50);
  assert.equal(await count(page, 'get_status'), polls + 1, 'polled at once');
  // The panel's own period runs from the switch, not from the bar's phase
  // (which would poll 1.5 s after it).
  await page.clock.runFor(1800);
  assert.equal(await count(page, 'get_status'), polls + 1);
  await page.clock.runFor(200);
  assert.equal(await count(page, 'get_status'), polls + 2);

  // Back to the bar: polled at once again.
  await page.click('.pill-mark');
  await page.clock.runFor(50);
  await settle(page, () => window.__widget.mode === 'pill' && document.querySelector('.widget.mode-pill'));
  assert.equal(await count(page, 'get_status'), polls + 3);
  assert.deepEqual((await calls(page, 'set_widget_mode')).map((c) => c.args.mode), ['panel', 'pill']);
  await page.close();
});

test('a score against a fractional average shows the delta as the two numbers give it', async () => {
  const cases = [
    // score, average, delta shown, its title, the note
    [72, 71.6, '0.4', '0.4 points above your average', 'Higher than your average'],
    [71, 72, '1', '1 point below your average', 'Lower than your average'],
    [72, 72, null, null, 'Right on your average'],
  ];
  for (const [score, average, shown, title, note] of cases) {
    const page = await open_widget(browser, {
      get_status: { value: status() },
      session_detail: { value: detail({ focusScore: score, averageFocusScore: average }) },
    }, { mode: 'panel' });
    await settle(page, () => document.querySelector('.vn-score-number')?.textContent !== '—');
    const name = `${score} against ${average}`;
    assert.equal(await page.locator('.vn-score-number').innerText(), String(score), name);
    assert.equal(await page.locator('.vn-score-note').innerText(), note, name);
    const delta = page.locator('.vn-delta');
    assert.equal(await delta.count(), shown === null ? 0 : 1, name);
    if (shown !== null) {
      assert.equal(await delta.innerText(), shown, name);
      assert.equal(await delta.getAttribute('title'), title, name);
      assert.equal(await delta.getAttribute('class'), `vn-delta ${title.includes('above') ? 'up' : 'down'}`, name);
    }
    await page.close();
  }
});
