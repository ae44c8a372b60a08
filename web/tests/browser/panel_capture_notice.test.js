// The panel's home tells a GNOME user, until the desktop extension runs,
// that apps made for Wayland go unrecorded, with the set-up's action.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, set_reply, until } from '../support/browser.js';
import { build_panel_harness, open_panel, open_panel_browser } from '../support/panel_harness.js';
import { detail, status } from '../support/panel_fixtures.js';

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

const REASON = "On GNOME, Vantrel needs its small desktop extension to see the windows of apps made for Wayland — most of GNOME's own apps among them — and to take screenshots.";
const home = (support, more = {}) => ({
  get_status: { value: status() }, session_detail: { value: detail() }, capture_support: support, ...more,
});
const notice_text = async (page) => (await page.locator('.vn-capture-notice').innerText()).replace(/\n+/g, '\n');
const settled = (page) => until(page, () => window.__shell.calls.some((c) => c.command === 'capture_support'))
  .then(() => page.waitForSelector('.vn-timeline-row'));

test('the home page says nothing where capture needs no set-up or the answer is unknown', async () => {
  for (const support of [
    { value: { screen: true, setup: 'not_needed' } },
    { value: { screen: false, setup: 'not_needed' } },
    { value: { screen: false, setup: '' } },
    { error: 'failed' },
  ]) {
    const page = await open_panel(browser, home(support));
    await settled(page);
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.vn-capture-notice').count(), 0, JSON.stringify(support));
    await page.close();
  }
});

test('until the extension runs the home page says why apps go unrecorded; installing leads to logging in again', async () => {
  const page = await open_panel(browser, home({ value: { screen: false, setup: 'install_gnome_extension' } }, {
    install_gnome_extension: { error: 'the GNOME Shell extension could not be installed: No space left on device' },
  }));
  await page.waitForSelector('.vn-capture-notice');
  assert.equal(await notice_text(page), `Some apps aren't recorded yet\n${REASON}\nInstall the GNOME extension\nNot now`);
  assert.doesNotMatch(await notice_text(page), /step away/);
  // Above the rest of the home page.
  assert.equal(await page.evaluate(() => document.querySelector('.vn-panel-body').firstElementChild.className),
    'vn-capture-notice');

  await page.click('.vn-capture-notice .vn-btn-dark');
  await page.waitForSelector('.vn-capture-notice [role="alert"]');
  assert.equal(await page.textContent('.vn-capture-notice [role="alert"]'),
    'the GNOME Shell extension could not be installed: No space left on device');
  await set_reply(page, 'install_gnome_extension', { value: { screen: false, setup: 'log_in_again' } });
  await page.click('.vn-capture-notice .vn-btn-dark');
  await until(page, () => document.querySelector('.vn-capture-notice')?.dataset.setup === 'log_in_again');
  assert.equal(await notice_text(page),
    "Some apps aren't recorded yet\nThe Vantrel GNOME extension is installed. Log out and back in to turn it on.\nOK");
  assert.equal((await calls(page, 'install_gnome_extension')).length, 2);
  await page.close();

  // Once it runs, nothing more is said.
  const running = await open_panel(browser, home({ value: { screen: true, setup: 'not_needed' } }));
  await settled(running);
  assert.equal(await running.locator('.vn-capture-notice').count(), 0);
  await running.close();
});

test('closed, the notice stays away; the settings keep the set-up row', async () => {
  const support = { value: { screen: false, setup: 'failed' } };
  const page = await open_panel(browser, home(support));
  await page.waitForSelector('.vn-capture-notice');
  assert.match(await notice_text(page), /^Some apps aren't recorded yet\nThe Vantrel GNOME extension isn't running\./);
  await page.click('.vn-capture-notice .vn-link');
  await until(page, () => !document.querySelector('.vn-capture-notice'));
  await page.close();

  const again = await open_panel(browser, home(support));
  await settled(again);
  assert.equal(await again.locator('.vn-capture-notice').count(), 0);
  await again.click('button[aria-label="Settings"]');
  await again.waitForSelector('.vn-capture-setup');
  await again.close();
});
