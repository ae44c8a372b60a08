// The short questions of the panel: whether an app was work and the skip
// store behind "Not now", the rule suggestion, the project prompt and the
// extension prompt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, set_reply, stand_still, until } from '../support/browser.js';
import { build_panel_harness, open_panel, open_panel_browser } from '../support/panel_harness.js';
import { detail, run, session, status } from '../support/panel_fixtures.js';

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

const SKIP_KEY = 'vantrel.ask.skipped';
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), SKIP_KEY);
const ask_text = (page) => page.evaluate(() => document.querySelector('.project-ask:not(.suggestion):not(.project) .vn-ask-text')?.innerText ?? null);
const figma = run({ appName: 'Safari', urlHost: 'www.Figma.com', title: 'Logo', category: 'design' });
const TOMORROW = Date.parse('2026-12-15T15:00:00Z');

test('"Not now" keeps the question away for the day, across a reload, and not into the next day', async () => {
  const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail({ ask: figma }) } });
  await until(page, () => document.querySelector('.project-ask'));
  assert.equal(await ask_text(page), 'Was Figma work?');
  assert.equal(await page.locator('button[title="Ask again tomorrow"]').innerText(), 'Not now');
  await page.click('text=Not now');
  await until(page, () => !document.querySelector('.project-ask'));
  assert.deepEqual(await stored(page), { day: '2026-12-14', keys: ['www.figma.com'] });
  assert.equal((await calls(page, 'correct_activity')).length, 0);

  await page.reload();
  await page.waitForSelector('.vn-current');
  await until(page, () => window.__shell.calls.some((c) => c.command === 'session_detail'));
  await page.waitForTimeout(200);
  assert.equal(await ask_text(page), null);

  // The page stays open into the next local day: the question is back.
  await page.clock.setSystemTime(TOMORROW);
  await page.clock.runFor(1100);
  await until(page, () => document.querySelector('.project-ask'));
  assert.equal(await ask_text(page), 'Was Figma work?');

  // Answering today stores today's date and only today's key; the answer
  // is the correction of the asked run.
  await page.click('.project-ask button:has-text("Not work")');
  await until(page, () => !document.querySelector('.project-ask'));
  assert.deepEqual(await stored(page), { day: '2026-12-15', keys: ['www.figma.com'] });
  assert.deepEqual((await calls(page, 'correct_activity'))[0].args.body, {
    scope: 'rule', match: { host: 'www.Figma.com' }, focus: 'distraction',
    segment: { appName: 'Safari', urlHost: 'www.Figma.com', windowTitle: 'Logo' },
  });
  await page.close();
});

test('a skip store of yesterday is ignored at load; a failed answer stores nothing and can be retried', async () => {
  const yesterday = JSON.stringify({ day: '2026-12-13', keys: ['www.figma.com', 'slack'] });
  const page = await open_panel(browser, {
    get_status: { value: status() },
    session_detail: { value: detail({ ask: figma }) },
    correct_activity: { pending: true },
  }, { storage: { [SKIP_KEY]: yesterday } });
  await until(page, () => document.querySelector('.project-ask'));
  // While the answer is out, the buttons are disabled and clicks do nothing.
  await page.click('.project-ask button:has-text("Work")');
  await until(page, () => document.querySelector('.project-ask button').disabled);
  await page.click('.project-ask button:has-text("Not now")', { force: true });
  assert.equal((await calls(page, 'correct_activity')).length, 1);
  assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SKIP_KEY)).day, '2026-12-13');
  await page.close();

  const failing = await open_panel(browser, {
    get_status: { value: status() },
    session_detail: { value: detail({ ask: run({ appName: 'Slack' }) }) },
    correct_activity: { error: 'offline' },
  });
  await until(failing, () => document.querySelector('.project-ask'));
  await failing.click('.project-ask button:has-text("Work")');
  await until(failing, () => document.querySelector('.vn-ask-text').innerText === "Couldn't save. Try again.");
  assert.equal(await failing.locator('.project-ask button').first().isEnabled(), true);
  assert.equal((await stored(failing)).day, '2026-12-13');
  assert.equal((await calls(failing, 'correct_activity'))[0].args.body.match.app, 'Slack');
  await failing.close();
});

test('the rule suggestion: its texts, "Make it a rule" and "No thanks"', async () => {
  const suggestion = (focus, agreeing, corrections) => ({
    name: 'YouTube', key: 'host:youtube.com', focus, match: { host: 'youtube.com', path: '/watch' }, agreeing, corrections,
  });
  const cases = [
    [suggestion('productive', 3, 3), 'You marked YouTube as productive 3 times. Always?'],
    [suggestion('distraction', 3, 4), 'You marked YouTube as a distraction 3 of 4 times. Always?'],
  ];
  for (const [s, want] of cases) {
    const page = await open_panel(browser, { get_status: { value: status() }, session_detail: { value: detail({ suggestion: s }) } });
    await page.waitForSelector('.suggestion');
    assert.equal(await page.locator('.suggestion .vn-ask-text').innerText(), want);
    assert.equal(await page.locator('.suggestion').getAttribute('aria-label'), 'Always count YouTube this way?');
    await page.close();
  }
  const page = await open_panel(browser, {
    get_status: { value: status() },
    session_detail: { value: detail({ suggestion: suggestion('distraction', 3, 4) }) },
  });
  await page.waitForSelector('.suggestion');
  const fetched = (await calls(page, 'session_detail')).length;
  await page.click('text=Make it a rule');
  await page.click('button[title="Won\'t suggest this again"]');
  await until(page, () => window.__shell.calls.filter((c) => c.command === 'correct_activity').length === 2);
  assert.deepEqual((await calls(page, 'correct_activity')).map((c) => c.args.body), [
    { scope: 'rule', match: { host: 'youtube.com', path: '/watch' }, focus: 'distraction' },
    { dismissSuggestion: { key: 'host:youtube.com', focus: 'distraction' } },
  ]);
  await until(page, (n) => window.__shell.calls.filter((c) => c.command === 'session_detail').length >= n + 2, fetched);
  await set_reply(page, 'correct_activity', { error: 'server' });
  await page.click('text=Make it a rule');
  await until(page, () => document.querySelector('.suggestion .vn-ask-text').innerText === "Couldn't save. Try again.");
  await page.close();
});

test('the project prompt: "taken" keeps the buttons, an answer reloads the status, a failure raises the alert', async () => {
  const prompt = { id: 'prompt-7', name: 'vantrel-web' };
  const page = await open_panel(browser, {
    get_status: { value: status({ project_prompt: prompt }) },
    session_detail: { value: detail() },
    answer_project_prompt: { value: 'taken' },
  });
  await page.waitForSelector('.project-ask.project');
  assert.equal(await page.locator('.project .vn-ask-text').innerText(), 'Track vantrel-web as a project?');
  await page.click('.project button:text-is("Add")');
  await until(page, () => document.querySelector('.project [role="status"]'));
  assert.equal(await page.locator('.project [role="status"]').innerText(), 'A project with that name already exists.');
  assert.equal(await page.locator('.project button:text-is("Add")').isEnabled(), true);

  // Time stands still from here: the status without the prompt can come only
  // from the reload the answer makes, never from a poll before the click.
  await stand_still(page);
  const polls = (await calls(page, 'get_status')).length;
  await set_reply(page, 'answer_project_prompt', { value: 'accepted' });
  await set_reply(page, 'get_status', { value: status() });
  await page.click('button[title="Won\'t ask about this folder again"]');
  await until(page, () => !document.querySelector('.project-ask.project'));
  assert.deepEqual((await calls(page, 'answer_project_prompt')).map((c) => c.args),
    [{ id: 'prompt-7', accept: true }, { id: 'prompt-7', accept: false }]);
  assert.equal((await calls(page, 'get_status')).length, polls + 1);
  await page.close();

  const failing = await open_panel(browser, {
    get_status: { value: status({ project_prompt: prompt }) },
    session_detail: { value: detail() },
    answer_project_prompt: { error: 'offline' },
  });
  await failing.click('.project button:text-is("Add")');
  await until(failing, () => document.querySelector('.vn-panel-alert'));
  assert.equal(await failing.locator('.project button:text-is("Add")').isEnabled(), true);
  await failing.close();
});

test('the extension prompt answers once: a double click sends each command once', async () => {
  const cases = [
    { needs_key: true, heading: "Paste this computer's key", button: 'Show the key', commands: ['show_main_window', 'dismiss_extension_prompt'] },
    { needs_key: false, heading: 'See the site, not just Firefox', button: 'Install the extension', commands: ['open_extension_page', 'dismiss_extension_prompt'] },
    { needs_key: false, heading: 'See the site, not just Firefox', button: 'Not now', commands: ['dismiss_extension_prompt'] },
    { needs_key: false, heading: 'See the site, not just Firefox', button: 'Close', commands: ['dismiss_extension_prompt'] },
  ];
  const WATCHED = ['show_main_window', 'open_extension_page', 'dismiss_extension_prompt'];
  for (const c of cases) {
    const page = await open_panel(browser, {
      get_status: { value: status({ browser_focused: true, extension_needs_key: c.needs_key, session: session({ current_app: 'Firefox' }) }) },
      session_detail: { value: detail() },
    }, { init: () => { window.__panel_page = 'extension'; } });
    await page.waitForSelector('.vn-panel-page.extension');
    assert.equal(await page.locator('.extension h2').innerText(), c.heading);
    if (!c.needs_key) {
      assert.equal(await page.locator('.extension .vn-lead').innerText(),
        'Firefox is in front. The extension records the site — YouTube, not only Firefox — and video or AI running in another tab. Without it, this window is saved as Firefox.');
    }
    const polls = (await calls(page, 'get_status')).length;
    const target = c.button === 'Close' ? page.locator('button[aria-label="Close"]') : page.locator(`.extension button:has-text("${c.button}")`);
    await target.evaluate((button) => { button.click(); button.click(); });
    await until(page, () => window.__shell.calls.some((x) => x.command === 'dismiss_extension_prompt'));
    await until(page, (n) => window.__shell.calls.filter((x) => x.command === 'get_status').length > n, polls);
    const sent = (await calls(page)).map((x) => x.command).filter((x) => WATCHED.includes(x));
    assert.deepEqual(sent, c.commands, c.button);
    assert.equal(await page.locator('.panel').getAttribute('data-page'), 'home');
    await page.close();
  }

  // A failing command stops the sequence and raises the alert.
  const page = await open_panel(browser, {
    get_status: { value: status({ extension_needs_key: true }) },
    session_detail: { value: detail() },
    show_main_window: { error: 'no window' },
  }, { init: () => { window.__panel_page = 'extension'; } });
  await page.click('text=Show the key');
  await until(page, () => document.querySelector('.vn-panel-alert'));
  assert.equal((await calls(page, 'dismiss_extension_prompt')).length, 0);
  await page.close();
});

test('no question while signed out or ready', async () => {
  for (const s of [status({ paired: false }), status({ connect_state: 'done' })]) {
    const page = await open_panel(browser, { get_status: { value: s }, session_detail: { value: detail({ ask: figma }) } });
    await page.waitForSelector('.vn-panel-page');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('.project-ask').count(), 0);
    await page.close();
  }
});
