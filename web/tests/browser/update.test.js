// The update hook's schedule and the main window's update card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, open_browser, set_reply, until } from '../support/browser.js';
import { paired_replies } from '../support/fixtures.js';

const DOWNLOAD_PAGE = process.env.VANTREL_DOWNLOAD_PAGE ?? '';
const count = async (page, command) => (await calls(page, command)).length;
const fake_clock = (page) => page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
const row_text = (page) => page.evaluate(() => document.querySelector('.vn-update-row')?.innerText ?? null);

test('check_update and update_required run at once and then every 6 hours and every 10 minutes', async () => {
  // Still motions: the widget's dot would step its ring through six hours of fake time.
  const browser = await open_browser({ reducedMotion: 'reduce' });
  try {
    for (const [label, slot] of [['mini', 'widget'], ['main', 'main-window']]) {
      const page = await browser.open(label, { before: fake_clock, replies: paired_replies() });
      await page.waitForSelector(`[data-slot="${slot}"]`);
      await until(page, () => window.__shell.calls.filter((c) => c.command === 'update_required').length === 1);
      assert.deepEqual([await count(page, 'check_update'), await count(page, 'update_required')], [1, 1], label);

      await page.clock.runFor(600_000);
      assert.deepEqual([await count(page, 'check_update'), await count(page, 'update_required')], [1, 2], label);

      // Answering true asks for the offered version at once.
      await set_reply(page, 'update_required', { value: true });
      await page.clock.runFor(600_000);
      await until(page, () => window.__shell.calls.filter((c) => c.command === 'check_update').length === 2);

      await set_reply(page, 'update_required', { value: false });
      await page.clock.runFor(21_600_000 - 1_200_000);
      // 36 ten-minute checks in 6 hours, the 6-hour check on top.
      assert.deepEqual([await count(page, 'check_update'), await count(page, 'update_required')], [3, 37], label);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('the update card: offered, required without a version, install and its failure', async () => {
  const browser = await open_browser();
  try {
    // Required, but nothing offered: the download page, no button.
    let page = await browser.open('main', { replies: paired_replies({ update_required: { value: true }, check_update: { value: null } }) });
    await page.waitForSelector('.vn-update-row');
    assert.equal(await row_text(page),
      `Update required\nThis version of Vantrel is no longer supported. Get the latest from ${DOWNLOAD_PAGE}.`);
    assert.equal(await page.locator('.vn-update-row button').count(), 0);
    await page.close();

    // Nothing offered, still supported, or the commands fail: no card.
    for (const replies of [{}, { check_update: { error: 'offline' }, update_required: { error: 'offline' } }]) {
      page = await browser.open('main', { replies: paired_replies(replies) });
      await page.waitForSelector('[data-slot="main-window"]');
      await until(page, () => window.__shell.calls.some((c) => c.command === 'update_required'));
      await page.waitForTimeout(100);
      assert.equal(await row_text(page), null);
      await page.close();
    }

    // Offered: Restart, then Updating… while it installs, then the failure text.
    page = await browser.open('main', { replies: paired_replies({ check_update: { value: '0.4.0' }, install_update: { pending: true } }) });
    await page.waitForSelector('.vn-update-row button');
    assert.equal(await row_text(page), 'Vantrel 0.4.0 is ready\nRestart to update. Your time is kept safe while it installs.\nRestart');
    await page.click('.vn-update-row button');
    await until(page, () => document.querySelector('.vn-update-row button').disabled);
    assert.equal(await page.locator('.vn-update-row button').innerText(), 'Updating…');
    assert.equal(await count(page, 'install_update'), 1);
    await page.close();

    page = await browser.open('main', {
      replies: paired_replies({ check_update: { value: '0.4.0' }, update_required: { value: true }, install_update: { error: 'download failed' } }),
    });
    await until(page, () => document.querySelector('.vn-update-row')?.innerText.startsWith('Update required: Vantrel 0.4.0'));
    await page.click('.vn-update-row button');
    await until(page, () => document.querySelector('.vn-update-row').innerText.includes("didn't install"));
    assert.equal(await row_text(page),
      "Update required: Vantrel 0.4.0\nThe update didn't install — check your internet and try again.\nRestart");
    assert.equal(await page.locator('.vn-update-row button').isEnabled(), true);
  } finally {
    await browser.close();
  }
});
