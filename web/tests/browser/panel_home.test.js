// The panel's session pages: the summary, the score, the current activity
// with its corrections, the latest activity and the recent-activity page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, set_reply, stand_still, until } from '../support/browser.js';
import { build_panel_harness, open_panel, open_panel_browser } from '../support/panel_harness.js';
import { PNG, detail, run, session, status } from '../support/panel_fixtures.js';

let harness;
let browser;
before(async () => {
  harness = await build_panel_harness();
  browser = await open_panel_browser(harness);
});
after(async () => {
  await browser?.close();
  harness?.remove();
});

const text = (page, selector) => page.locator(selector).first().innerText();
const texts = (page, selector) => page.locator(selector).allInnerTexts();
const LOCAL_MIDNIGHT = Date.parse('2026-12-14T05:00:00Z');

test('the home page: summary, score, split, latest activity and their names', async () => {
  const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail() } });
  await page.waitForSelector('.vn-timeline-row');
  assert.equal(await text(page, '.vn-state-chip'), 'Tracking');
  assert.equal(await text(page, '.vn-eyebrow'), 'TODAY');
  assert.equal(await text(page, '.vn-session-name'), 'Widget panel');
  assert.equal(await text(page, '.vn-meta'), 'Today so far • 1h 00m');
  assert.equal(await text(page, '.vn-quote'), '\u201cMomentum loves\na quiet, single task.\u201d');
  assert.equal(await text(page, '.vn-overview-total'), '1h 00m\nAI 10m\nIdle 2m');
  // Percentages of the tracked hour; the bar shares the split's total.
  assert.deepEqual(await texts(page, '.vn-legend-item'), ['Productive 30m (50%)', 'Unproductive 10m (17%)']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.vn-split span')].map((s) => s.style.width)), ['75%', '25%']);
  assert.equal(await text(page, '.vn-score-number'), '78');
  assert.equal(await page.locator('.vn-delta').getAttribute('title'), '7 points above your average');
  assert.equal(await text(page, '.vn-score-note'), 'Higher than your average');

  // Four rows in the order sent: the agents counted, the table's site name,
  // a guess marked, a short label replaced by the host.
  const rows = await texts(page, '.vn-timeline-row');
  assert.equal(rows.length, 4);
  assert.match(rows[0], /^15:00\nCode\nCoding · Claude Code · vantrel × 2\n/);
  assert.match(rows[1], /^14:40\nY\nYouTube\nEntertainment · No project · Guess\nLo-fi beats\n5m\nUnproductive$/);
  assert.match(rows[2], /^14:20\nD\nDocs\n/);
  assert.match(rows[3], /^14:00\nN\nYcombinator\n/);
  assert.equal(await page.locator('.vn-timeline-row .vn-tag').nth(1).getAttribute('title'), 'Video');

  // The details are asked for today from local midnight, then with the
  // icon keys the panel keeps.
  let asked = await calls(page, 'session_detail');
  assert.deepEqual(asked[0].args, { sinceMs: LOCAL_MIDNIGHT, haveIcons: [] });
  await page.clock.runFor(15_000);
  asked = await calls(page, 'session_detail');
  assert.deepEqual(asked.at(-1).args, { sinceMs: LOCAL_MIDNIGHT, haveIcons: ['app:Code'] });

  // The current card of the same browser run names the host without the
  // table; the live title replaces the run's.
  await set_reply(page, 'get_status', { value: status({ session: session({ current_app: 'Safari', current_title: null }) }) });
  await set_reply(page, 'session_detail', { value: detail({ current: run({ appName: 'Safari', urlHost: 'www.youtube.com', title: 'Lo-fi' }) }) });
  await page.clock.runFor(15_000);
  await until(page, () => document.querySelector('.vn-current-name')?.innerText.startsWith('Youtube'));
  assert.equal(await text(page, '.vn-current-title'), 'Lo-fi');
  assert.deepEqual(page.page_errors, []);
  await page.close();
});

test('switching to this session refetches since the streak and shows its start', async () => {
  const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail() } });
  await page.waitForSelector('.vn-meta');
  // Keyboard: arrow down opens on the selected option, arrow up moves with
  // wrap-around, Enter picks and returns focus to the trigger.
  await page.focus('.vn-session-name');
  await page.keyboard.press('ArrowDown');
  assert.equal(await text(page, '.vn-menu-list li.highlight'), 'Today');
  await page.keyboard.press('ArrowDown');
  assert.equal(await text(page, '.vn-menu-list li.highlight'), 'This session');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.vn-menu-list').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'vn-session-name');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.vn-eyebrow').innerText === 'LIVE SESSION');
  await until(page, () => window.__shell.calls.filter((c) => c.command === 'session_detail').at(-1).args.sinceMs === null);
  assert.equal(await text(page, '.vn-meta'), 'Started at 13:05 • 1h 00m');
  assert.equal(await text(page, '.vn-overview h3'), 'Session overview');

  // A pointer press outside closes an open menu.
  await page.click('.vn-session-name');
  await page.mouse.click(5, 300);
  assert.equal(await page.locator('.vn-menu-list').count(), 0);
  await page.close();
});

test('a correction sends its exact body, says it was saved for 2.4 s and reloads the details', async () => {
  const youtube = run({ appName: 'Safari', urlHost: 'www.youtube.com', title: 'Lo-fi', category: 'entertainment', verdict: 'productive' });
  const page = await open_panel(browser, {
    get_status: { value: status({ session: session({ current_app: 'Safari', current_title: 'Lo-fi beats' }) }) },
    session_detail: { value: detail({ current: youtube }) },
  });
  await page.waitForSelector('.vn-current .vn-chip');
  const fetched = (await calls(page, 'session_detail')).length;
  // From here on time moves only when the test says so.
  await stand_still(page);
  await page.click('button[aria-label="Change verdict"]');
  await page.click('.vn-menu-list li:has-text("Unproductive")');
  await until(page, () => document.querySelector('.vn-current-title').innerText === 'Saved — Vantrel will remember');
  assert.deepEqual((await calls(page, 'correct_activity')).map((c) => c.args), [{
    body: {
      scope: 'rule', match: { host: 'www.youtube.com' }, focus: 'distraction',
      segment: { appName: 'Safari', urlHost: 'www.youtube.com', windowTitle: 'Lo-fi beats' },
    },
  }]);
  assert.equal(await text(page, 'button[aria-label="Change verdict"]'), 'Unproductive');
  assert.equal(await text(page, '.vn-why'), 'You set this');
  assert.equal(await page.locator('.vn-current [role="status"]').innerText(), 'Saved — Vantrel will remember');
  assert.equal((await calls(page, 'session_detail')).length, fetched + 1);
  await page.clock.runFor(2350);
  assert.equal(await text(page, '.vn-current-title'), 'Saved — Vantrel will remember');
  await page.clock.runFor(50);
  await until(page, () => document.querySelector('.vn-current-title').innerText === 'Lo-fi beats');

  // A failed category change says so and restores the run's own category;
  // only the category is sent.
  await set_reply(page, 'correct_activity', { error: 'offline' });
  await page.click('button[aria-label="Change category"]');
  await page.click('.vn-menu-list li:has-text("Design")');
  await until(page, () => document.querySelector('.vn-current-title').innerText === "Couldn't save — try again");
  assert.equal(await text(page, 'button[aria-label="Change category"]'), 'Entertainment');
  const sent = (await calls(page, 'correct_activity')).at(-1).args.body;
  assert.deepEqual([sent.category, 'focus' in sent], ['design', false]);
  await page.close();
});

test('the current card without a run, or without any app', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status({ session: session({ current_app: 'Figma', current_title: 'Logo' }) }) },
    session_detail: { value: detail() },
  });
  // The details are about another app than the one in front.
  await page.waitForSelector('.vn-current .vn-chip.plain');
  assert.equal(await text(page, '.vn-current .vn-chips'), 'Classifying…');
  assert.equal(await text(page, '.vn-current-name'), 'Figma');
  assert.equal(await text(page, '.vn-current-meta'), 'Classifying…');
  await set_reply(page, 'get_status', { value: status({ session: session({ current_app: null, current_title: null }) }) });
  await set_reply(page, 'session_detail', { value: detail({ current: null }) });
  await page.clock.runFor(15_000);
  await until(page, () => document.querySelector('.vn-current.empty'));
  assert.equal(await text(page, '.vn-current-empty'), 'Nothing in focus yet — your current app shows up here.');
  await page.close();
});

test('icons only from data URLs, service texts drawn as text', async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  const page = await open_panel(browser, {
    get_status: { value: status() },
    session_detail: {
      value: detail({
        name: hostile,
        recent: [
          run({ appName: 'Code' }),
          run({ appName: 'Safari', urlHost: 'evil.test', title: hostile }),
          run({ appName: 'Broken' }),
        ],
        icons: { 'app:Code': PNG, 'host:evil.test': 'https://evil.test/track.png', 'app:Broken': 'data:image/png;base64,AAAA' },
        iconKeys: ['app:Code', 'host:evil.test', 'app:Broken'],
      }),
    },
  });
  await page.waitForSelector('.vn-timeline-row');
  await until(page, () => document.querySelectorAll('.vn-timeline-row .vn-app-icon.letter').length === 2);
  const icons = await page.evaluate(() => [...document.querySelectorAll('.vn-timeline-row .vn-app-icon')].map((e) => e.tagName + ':' + e.textContent));
  assert.deepEqual(icons, ['IMG:', 'SPAN:E', 'SPAN:B']);
  assert.equal(await text(page, '.vn-session-name'), hostile);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(page.requested.some((p) => p.includes('track.png')), false);
  const colour = await page.locator('.vn-timeline-row .vn-app-icon.letter').first().evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.match(colour, /^rgb/);
  await page.close();
});

test('the footer runs the tracking actions; a failure raises the alert; a pause shows its end', async () => {
  const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail() } });
  await page.click('button[aria-label="Pause tracking"]');
  assert.deepEqual(await texts(page, '.vn-menu-list li'), ['Pause for 15 minutes', 'Pause for 30 minutes', 'Pause for 1 hour', 'Pause until I resume']);
  await page.click('.vn-menu-list li:has-text("30 minutes")');
  await until(page, () => window.__shell.calls.some((c) => c.command === 'pause_tracking'));
  assert.deepEqual((await calls(page, 'pause_tracking'))[0].args, { minutes: 30 });

  await set_reply(page, 'stop_session', { error: 'disk full' });
  await page.click('text=Stop session');
  await until(page, () => document.querySelector('.vn-panel-alert'));
  assert.equal(await text(page, '.vn-panel-alert'), "That didn't work — open settings");

  // Paused until 16:00 local: Resume, Stop session, the status line.
  const paused = session({ state: 'paused', pause: { reason: 'user', until: Date.parse('2026-12-14T21:00:00Z') / 1000, at: 0 } });
  await set_reply(page, 'get_status', { value: status({ tracking: false, session: paused }) });
  await set_reply(page, 'session_detail', { error: 'signed_out' });
  await page.clock.runFor(15_000);
  await until(page, () => document.querySelector('.vn-state-chip').innerText === 'Paused');
  assert.deepEqual(await texts(page, '.vn-panel-foot > button'), ['Resume', 'Stop session', 'Open Vantrel']);
  assert.equal(await text(page, '.vn-meta'), 'Paused · back at 16:00 • 1h 00m');
  assert.equal(await text(page, '.vn-note'), "You've been signed out — open settings to sign in again.");
  // The last details stay on screen beside the note.
  assert.equal(await text(page, '.vn-session-name'), 'Widget panel');
  await page.close();
});

test('the recent-activity page: oldest first, filtered by focus and app', async () => {
  const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail() } });
  await page.click('text=View all');
  await page.waitForSelector('.vn-recent-row');
  assert.deepEqual(await texts(page, '.vn-title-text > *'), ['Recent activity', 'Today, Dec 14, 2026']);
  const names = () => page.locator('.vn-recent-row .vn-row-name').allInnerTexts();
  assert.deepEqual(await names(), ['Slack', 'Ycombinator', 'Docs', 'YouTube', 'Code']);
  await page.click('.vn-focus-chips button:has-text("Unproductive")');
  assert.deepEqual(await names(), ['Ycombinator', 'YouTube']);
  await page.click('button[aria-label="App"]');
  assert.deepEqual(await texts(page, '.vn-menu-list li'), ['All apps', 'Code', 'Docs', 'Slack', 'Ycombinator', 'YouTube']);
  await page.click('.vn-menu-list li:has-text("Slack")');
  assert.deepEqual(await names(), []);
  assert.equal(await text(page, '.vn-empty'), 'Your activity shows up here a minute or two after it happens.');
  // Leaving the page resets its filters.
  await page.click('button[aria-label="Back"]');
  await page.click('text=View all');
  assert.equal((await names()).length, 5);
  await page.close();
});

test('what the frame passes replaces the panel\'s own fetching and actions', async () => {
  const given = await open_panel(browser, { get_status: { value: status() } }, {
    init: (d) => {
      window.__closed = 0;
      window.__panel_slot = {
        detail: d, detail_error: null, icons: { 'app:Code': d.icons['app:Code'] }, now: Date.parse('2026-12-14T20:30:00Z'),
        actions: { close: () => { window.__closed += 1; } },
      };
    },
    initArg: detail({ name: 'From the frame' }),
  });
  await given.waitForSelector('.vn-session-name');
  assert.equal(await text(given, '.vn-session-name'), 'From the frame');
  await given.click('button[aria-label="Close"]');
  await given.clock.runFor(16_000);
  assert.equal(await given.evaluate(() => window.__closed), 1);
  const commands = (await calls(given)).map((c) => c.command);
  for (const c of ['session_detail', 'get_app_icons', 'set_widget_mode']) assert.equal(commands.includes(c), false, c);
  await given.close();

  // Alone, the panel closes itself to the bar through the shell.
  const alone = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail() } });
  await alone.click('button[aria-label="Close"]');
  await until(alone, () => window.__shell.calls.some((c) => c.command === 'set_widget_mode'));
  assert.deepEqual((await calls(alone, 'set_widget_mode')).map((c) => c.args), [{ mode: 'pill' }]);
  await alone.close();
});
