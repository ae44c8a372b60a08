// The theme at first paint, its cookies, and how both windows follow the
// system and each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, shell_state, until } from '../support/browser.js';
import { paired_replies } from '../support/fixtures.js';

const theme_of = (page) => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.style.colorScheme]);

test('the first paint already has the theme of the stored choice and the system preference', async () => {
  for (const scheme of ['light', 'dark']) {
    const browser = await open_browser({ colorScheme: scheme });
    try {
      const cases = [
        // stored value, resolved in a light system, resolved in a dark system, choice kept
        ['blue', 'light', 'dark', 'system'],
        [undefined, 'light', 'dark', 'system'],
        ['system', 'light', 'dark', 'system'],
        ['light', 'light', 'light', 'light'],
        ['dark', 'dark', 'dark', 'dark'],
      ];
      for (const [stored, in_light, in_dark, choice] of cases) {
        const want = scheme === 'dark' ? in_dark : in_light;
        const page = await browser.open('main', { storage: stored === undefined ? { other: '1' } : { 'vantrel-theme': stored } });
        await page.waitForSelector('[data-slot="main-window"]');
        const label = `${stored} in a ${scheme} system`;
        assert.equal((await shell_state(page)).theme_at_body, want, label);
        assert.deepEqual(await theme_of(page), [want, want], label);
        const cookies = Object.fromEntries((await browser.context.cookies()).map((c) => [c.name, c.value]));
        assert.deepEqual([cookies['vantrel-theme'], cookies['vantrel-resolved']], [choice, want], label);
        assert.equal(await page.evaluate(() => localStorage.getItem('vantrel-theme')), choice, label);
        await page.evaluate(() => localStorage.clear());
        await page.close();
      }
    } finally {
      await browser.close();
    }
  }
});

test('with the choice "system" both windows follow the system at once; an explicit choice stays', async () => {
  const browser = await open_browser({ colorScheme: 'light' });
  try {
    const main = await browser.open('main', { storage: { 'vantrel-theme': 'system' } });
    const mini = await browser.open('mini');
    await main.waitForSelector('[data-slot="main-window"]');
    await mini.waitForSelector('[data-slot="widget"]');
    for (const page of [main, mini]) await page.emulateMedia({ colorScheme: 'dark' });
    for (const page of [main, mini]) {
      await until(page, () => document.documentElement.dataset.theme === 'dark');
      assert.deepEqual(await theme_of(page), ['dark', 'dark']);
    }

    await main.evaluate(() => localStorage.setItem('vantrel-theme', 'light'));
    await main.reload();
    await main.waitForSelector('[data-slot="main-window"]');
    assert.deepEqual(await theme_of(main), ['light', 'light']);
    await main.emulateMedia({ colorScheme: 'light' });
    await main.emulateMedia({ colorScheme: 'dark' });
    await main.waitForTimeout(200);
    assert.deepEqual(await theme_of(main), ['light', 'light']);
  } finally {
    await browser.close();
  }
});

test('the toggle leaves an explicit choice and the other window follows it', async () => {
  const browser = await open_browser({ colorScheme: 'dark' });
  try {
    const mini = await browser.open('mini');
    const main = await browser.open('main', { replies: paired_replies() });
    await mini.waitForSelector('[data-slot="widget"]');
    const toggle = main.locator('button[aria-label="Dark mode"]');
    await until(main, () => document.querySelector('button[aria-label="Dark mode"]')?.getAttribute('aria-pressed') === 'true');
    assert.equal(await toggle.getAttribute('title'), 'Light');

    await toggle.click();
    await until(mini, () => document.documentElement.dataset.theme === 'light');
    assert.equal(await main.evaluate(() => localStorage.getItem('vantrel-theme')), 'light');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
    assert.equal(await toggle.getAttribute('title'), 'Dark');

    await toggle.click();
    await until(mini, () => document.documentElement.dataset.theme === 'dark');
    assert.equal(await main.evaluate(() => localStorage.getItem('vantrel-theme')), 'dark');

    // A value the other window does not know reads as "system" (dark here).
    await main.evaluate(() => localStorage.setItem('vantrel-theme', 'light'));
    await until(mini, () => document.documentElement.dataset.theme === 'light');
    await main.evaluate(() => localStorage.setItem('vantrel-theme', 'blue'));
    await until(mini, () => document.documentElement.dataset.theme === 'dark');
    assert.equal(await mini.evaluate(() => localStorage.getItem('vantrel-theme')), 'system');
  } finally {
    await browser.close();
  }
});
