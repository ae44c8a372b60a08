// The main window's pages at its 420 × 620 size: sign-in by browser and by
// hand, the all-set page, the home page's texts and commands, and the status
// polling that follows the window's visibility.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, open_browser, set_reply, stand_still, until } from '../support/browser.js';
import { config, paired_replies, status, unpaired_config, unpaired_status } from '../support/fixtures.js';
import { fake_visibility, set_hidden } from '../support/visibility.js';

const fake_clock = (page) => page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
const count = async (page, command) => (await calls(page, command)).length;
const text_of = (page, selector) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, selector);
const unpaired = (over = {}) => ({ get_config: { value: unpaired_config() }, get_status: { value: unpaired_status() }, ...over });

test('sign-in by browser: a failed start, the waiting view, the token arriving, all set, Got it', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', { replies: unpaired({ start_connect: { error: 'network down' } }), before: fake_clock });
    await page.waitForSelector('.welcome');
    const sign_in = page.locator('button', { hasText: 'Sign in with your browser' });
    await sign_in.click();
    await page.waitForSelector('.welcome [role="alert"]');
    assert.equal(await text_of(page, '.welcome [role="alert"]'), "We couldn't reach the sign-in page. Check your internet and try again.");
    assert.equal(await sign_in.isEnabled(), true);

    await set_reply(page, 'start_connect', { value: null });
    await sign_in.click();
    await page.waitForSelector('.vn-waiting');
    assert.equal(await page.locator('.welcome [role="alert"]').count(), 0);
    assert.match(await page.textContent('.vn-waiting'), /Finish signing in[\s\S]*A browser tab just opened[\s\S]*Start over/);

    // The sign-in ends in the browser: the token is stored, the next
    // 1.5 s poll finds it.
    await set_reply(page, 'get_config', { value: config() });
    await set_reply(page, 'get_status', { value: status({ connect_state: 'done' }) });
    await page.clock.runFor(1500);
    await page.waitForSelector('.allset');
    assert.match(await text_of(page, '.allset'), /^✓\nYou're all set\n+Vantrel now runs by itself/);
    await page.click('text=Got it');
    await page.waitForSelector('.home');
    assert.equal(await count(page, 'window.hide'), 1);
    assert.deepEqual(page.page_errors, []);
  } finally {
    await browser.close();
  }
});

// No web browser could be opened: the sign-in goes on, and the waiting view
// says what failed and shows the address to open in a browser elsewhere.
test('sign-in without a browser: the waiting view shows the address to copy, and the sign-in still ends all set', async () => {
  const browser = await open_browser();
  try {
    const url = 'https://app.vantrel.test/connect-device?code=0f1e2d3c4b5a69788796a5b4c3d2e1f0';
    const page = await browser.open('main', { replies: unpaired({ start_connect: { value: { opened: false, url } } }), before: fake_clock });
    await page.click('text=Sign in with your browser');
    await page.waitForSelector('.vn-waiting .vn-no-browser');
    assert.equal(await page.locator('.welcome .vn-error').count(), 0);
    assert.deepEqual(await page.locator('.vn-waiting [role="alert"]').allInnerTexts(), ["We couldn't open a web browser"]);
    assert.equal((await page.locator('.vn-waiting').innerText()).replace(/\n+/g, '\n'),
      `FINISH SIGNING IN\nWe couldn't open a web browser\nCopy this address into a browser to sign in.\n${url}\n` +
      'Sign in there — or create your account\nThis app finishes by itself\n' +
      'Take your time — signing up can take a few minutes.\nStart over');
    await page.click('.vn-sign-in-address');
    assert.equal(await page.evaluate(() => String(window.getSelection())), url);

    await set_reply(page, 'get_config', { value: config() });
    await set_reply(page, 'get_status', { value: status({ connect_state: 'done' }) });
    await page.clock.runFor(1500);
    await page.waitForSelector('.allset');
    assert.deepEqual(page.page_errors, []);
  } finally {
    await browser.close();
  }
});

test('an expired sign-in offers a new one; Start over stops polling and the 3 s status still brings the pairing', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', { replies: unpaired({ get_status: { value: unpaired_status({ connect_state: 'expired' }) } }), before: fake_clock });
    await page.click('text=Sign in with your browser');
    await page.waitForSelector('.vn-expired');
    assert.equal(await page.textContent('.vn-expired .vn-label'), 'That sign-in took too long');
    await page.click('.vn-expired button');
    await until(page, () => window.__shell.calls.filter((c) => c.command === 'start_connect').length === 2);

    await set_reply(page, 'get_status', { value: unpaired_status({ connect_state: 'waiting' }) });
    await page.clock.runFor(1500);
    await page.click('text=Start over');
    await page.waitForSelector('text=Sign in with your browser');
    const configs = await count(page, 'get_config');
    await page.clock.runFor(2900);
    assert.equal(await count(page, 'get_config'), configs, 'no sign-in polling after Start over');

    // Paired meanwhile (the browser sign-in finished anyway): the status
    // disagrees with the settings, which are read again.
    await set_reply(page, 'get_status', { value: status() });
    await set_reply(page, 'get_config', { value: config() });
    await page.clock.runFor(3000);
    await page.waitForSelector('.allset');
  } finally {
    await browser.close();
  }
});

test('pairing by hand sends the token trimmed and the server URL as typed; a refusal is shown', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', {
      replies: unpaired({ get_config: { value: unpaired_config({ server_url: 'https://old.example.test' }) }, pair: { error: 'Server URL must start with https://' } }),
    });
    await page.click('text=Advanced: connect manually');
    assert.equal(await page.inputValue('input[name="serverUrl"]'), 'https://old.example.test');
    assert.equal(await page.getAttribute('input[name="deviceToken"]', 'placeholder'), 'vant_…');
    await page.fill('input[name="serverUrl"]', ' ftp://x.example.test/ ');
    await page.fill('input[name="deviceToken"]', '  vant_abc \t');
    await page.click('button[type="submit"]');
    await page.waitForSelector('.vn-form [role="alert"]');
    assert.equal(await text_of(page, '.vn-form [role="alert"]'), "Couldn't connect: Server URL must start with https://");
    assert.deepEqual((await calls(page, 'pair')).map((c) => c.args), [{ serverUrl: ' ftp://x.example.test/ ', deviceToken: 'vant_abc' }]);
    assert.equal(await page.locator('button[type="submit"]').isEnabled(), true);

    await set_reply(page, 'pair', { value: config() });
    await set_reply(page, 'get_config', { value: config() });
    await page.click('button[type="submit"]');
    await page.waitForSelector('.allset');
  } finally {
    await browser.close();
  }
});

test('home: the chip, the moments kept safe, the screen-recording card and the AI line', async () => {
  const browser = await open_browser();
  try {
    const cases = [
      // settings, status, chip, tracking card, screen card shown
      [{}, { buffered: 0, buffered_ai: 0 }, '● Tracking', 'Everything is saved ✓', false],
      [{}, { buffered: 1, buffered_ai: 0 }, '● Tracking', "1 moment kept safe — they'll sync by themselves.", false],
      [{}, { buffered: 1, buffered_ai: 1, screen_access: false }, '● Tracking', "2 moments kept safe — they'll sync by themselves.", true],
      [{ tracking: false }, { buffered: 5, screen_access: undefined }, 'Paused', 'Nothing is recorded while paused.', false],
      [{}, { auth_failed: true }, 'Signed out', 'Everything is saved ✓', false],
    ];
    for (const [settings, st, chip, fine, screen_card] of cases) {
      const page = await browser.open('main', { replies: paired_replies({ get_config: { value: config(settings) }, get_status: { value: status(st) } }) });
      await page.waitForSelector('.home');
      const label = JSON.stringify([settings, st]);
      assert.equal(await text_of(page, '.vn-head .vn-chip'), chip, label);
      assert.equal(await text_of(page, '.vn-tracking .vn-fine'), fine, label);
      assert.equal(await page.locator('.vn-screen-card').count(), screen_card ? 1 : 0, label);
      assert.equal(await page.locator('.vn-card-signed-out').count(), st.auth_failed ? 1 : 0, label);
      await page.close();
    }
    const page = await browser.open('main', { replies: paired_replies({ get_status: { value: status({ today_sec: 3900, ai_today_sec: 720 }) } }) });
    await page.waitForSelector('.home');
    assert.equal(await text_of(page, '.vn-today'), "YOU'VE FOCUSED TODAY\n1h 05m\n⚡ Your AI worked 12m for you today");
  } finally {
    await browser.close();
  }
});

test('home commands: tracking, privacy, autostart, a refused change and the dashboard that did not open', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', {
      replies: paired_replies({
        capture_support: { value: { screen: true, setup: 'not_needed' } },
        set_tracking: { value: config({ tracking: false }) },
        set_privacy: { error: 'disk full' },
        set_autostart: { value: config({ autostart: false }) },
        open_dashboard: { error: 'no browser' },
      }),
    });
    await page.waitForSelector('.home');
    // The switch stores the settings it returns, then loads them again.
    await set_reply(page, 'get_config', { value: config({ tracking: false }) });
    await page.click('.vn-tracking button');
    await until(page, () => document.querySelector('.vn-tracking .vn-row-title').innerText === 'Tracking is paused');
    assert.equal(await text_of(page, '.vn-tracking button'), 'Resume');

    await page.click('summary:has-text("Settings")');
    await page.click('text=Read on-screen text');
    await page.waitForSelector('.home > [role="alert"]');
    assert.equal(await text_of(page, '.home > [role="alert"]'), 'disk full');
    assert.equal(await page.isChecked('text=Read on-screen text'), true);
    await page.click('text=Start when my computer starts');
    await until(page, () => !document.querySelector('.home > [role="alert"]'));

    await page.click('text=Open my dashboard ↗');
    await until(page, () => document.querySelector('.home > [role="alert"]'));
    assert.equal(await text_of(page, '.home > [role="alert"]'), "Couldn't open your browser — visit https://vantrel.example.test directly.");
    assert.deepEqual(
      (await calls(page)).filter((c) => c.command.startsWith('set_')).map((c) => [c.command, c.args]),
      [['set_tracking', { on: false }], ['set_privacy', { screenshots: true, ocr: false }], ['set_autostart', { on: false }]],
    );
    assert.equal(await text_of(page, '.vn-key'), 'lk_0123456789abcdef');
  } finally {
    await browser.close();
  }
});

test('the status is polled every 3 s while the window is visible only; a paired computer opens on home', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', {
      replies: paired_replies(),
      before: async (p) => {
        await fake_clock(p);
        await fake_visibility(p);
      },
    });
    await page.waitForSelector('.home');
    // From here time moves only by the test's runFor: real time would add polls.
    await stand_still(page);
    const start = await count(page, 'get_status');
    await page.clock.runFor(9000);
    assert.equal(await count(page, 'get_status'), start + 3);
    await set_hidden(page, true);
    await page.clock.runFor(30_000);
    assert.equal(await count(page, 'get_status'), start + 3, 'none while hidden');
    await set_hidden(page, false);
    await until(page, (n) => window.__shell.calls.filter((c) => c.command === 'get_status').length === n, start + 4);

    // Unpaired elsewhere: the next poll disagrees and the sign-in page follows.
    await set_reply(page, 'get_status', { value: unpaired_status() });
    await set_reply(page, 'get_config', { value: unpaired_config() });
    await page.clock.runFor(3000);
    await page.waitForSelector('.welcome');
  } finally {
    await browser.close();
  }
});

test('home settings: the GNOME set-up sentence and its install action, and the switches once the extension runs', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', {
      replies: paired_replies({
        capture_support: { value: { screen: false, setup: 'failed' } },
        install_gnome_extension: { value: { screen: true, setup: 'not_needed' } },
      }),
    });
    await page.waitForSelector('.home');
    await page.click('summary:has-text("Settings")');
    await page.waitForSelector('.vn-capture-setup');
    assert.equal(await text_of(page, '.vn-capture-setup p'),
      "The Vantrel GNOME extension isn't running. Install it again, then log out and back in.");
    assert.equal(await page.isVisible('text=Capture screenshots'), false);
    await page.click('.vn-capture-setup button:has-text("Install again")');
    // The extension came up at once (the shell already knew it): the switches are offered.
    await page.waitForSelector('text=Capture screenshots');
    assert.equal(await page.locator('.vn-capture-setup').count(), 0);
    assert.equal((await calls(page, 'install_gnome_extension')).length, 1);
    assert.deepEqual(page.page_errors, []);
  } finally {
    await browser.close();
  }
});
