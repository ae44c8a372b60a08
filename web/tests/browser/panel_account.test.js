// The panel's pages around the account: sign-in, the ready page and the
// widget's settings.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, set_reply, stand_still, until } from '../support/browser.js';
import { build_panel_harness, open_panel, open_panel_browser } from '../support/panel_harness.js';
import { detail, session, status } from '../support/panel_fixtures.js';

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

const DOWNLOAD_PAGE = process.env.VANTREL_DOWNLOAD_PAGE ?? '';
const signed_out = status({ paired: false, tracking: false, session: session({ state: 'off', current_app: null }) });
const CONFIG = { autostart: true, screenshots: true, ocr: false, device_token: 'dev-token' };
const page_name = (page) => page.locator('.panel').getAttribute('data-page');

test('sign-in, then the ready page once the sign-in is done, then home after "Start tracking"', async () => {
  const page = await open_panel(browser, { get_status: { value: signed_out }, start_connect: { error: 'no browser' } });
  await page.waitForSelector('.sign-in');
  assert.equal(await page.locator('.sign-in h2').innerText(), 'Sign in to Vantrel');
  assert.equal(await page.locator('.sign-in .vn-fine').innerText(),
    `This will open ${new URL(DOWNLOAD_PAGE).host} in your default browser to securely sign in.`);
  await page.click('text=Continue in browser');
  await until(page, () => document.querySelector('.sign-in [role="alert"]'));
  assert.equal(await page.locator('.sign-in [role="alert"]').innerText(),
    "We couldn't open the sign-in page. Check your internet and try again.");

  await set_reply(page, 'start_connect', { pending: true });
  await page.click('text=Continue in browser');
  await until(page, () => document.querySelector('.sign-in .vn-btn-dark').disabled);
  assert.equal(await page.locator('.sign-in .vn-btn-dark').innerText(), 'Opening your browser…');
  assert.equal((await calls(page, 'start_connect')).length, 2);

  // The status poll reports the finished sign-in.
  await set_reply(page, 'get_status', { value: status({ connect_state: 'done', session: session({ state: 'idle' }) }) });
  await page.clock.runFor(2000);
  await page.waitForSelector('.ready');
  assert.equal(await page.locator('.ready h2').innerText(), 'You’re all set.');
  assert.equal(await page.locator('.ready .vn-state-chip').innerText(), 'Connected');

  // Time stands still from here, so only "Start tracking" reloads the status.
  await stand_still(page);
  await set_reply(page, 'start_session', { error: 'disk full' });
  await page.click('.ready .vn-btn-dark');
  await until(page, () => document.querySelector('.ready [role="alert"]'));
  assert.equal(await page.locator('.ready [role="alert"]').innerText(), "We couldn't start tracking. Try again.");
  await set_reply(page, 'start_session', { value: {} });
  await set_reply(page, 'get_status', { value: status() });
  await set_reply(page, 'session_detail', { value: detail() });
  await page.click('.ready .vn-btn-dark');

  await until(page, () => document.querySelector('.panel')?.dataset.page === 'home');
  assert.equal((await calls(page, 'start_session')).length, 2);
  await page.close();
});

test('one click on "Continue in browser" is enough: the panel says the sign-in is under way until it ends', async () => {
  const page = await open_panel(browser, { get_status: { value: signed_out }, start_connect: { value: null } });
  await page.waitForSelector('.sign-in');
  await page.click('text=Continue in browser');
  await page.waitForSelector('.sign-in .vn-sign-in-waiting');
  assert.equal((await page.locator('.sign-in .vn-sign-in-waiting').innerText()).replace(/\n+/g, '\n'),
    `Finish signing in in your browser\nA tab of ${new URL(DOWNLOAD_PAGE).host} just opened in your default browser. ` +
    "Vantrel moves on by itself once you're signed in.\nOpen the sign-in page again");
  assert.equal(await page.locator('text=Continue in browser').count(), 0);
  assert.equal((await calls(page, 'start_connect')).length, 1);
  // The status polls on; the view stays while the sign-in waits.
  await set_reply(page, 'get_status', { value: { ...signed_out, connect_state: 'waiting' } });
  await page.clock.runFor(6000);
  assert.equal(await page.locator('.sign-in .vn-sign-in-waiting').count(), 1);

  // Asked again on purpose, a new sign-in starts.
  await page.click('text=Open the sign-in page again');
  await until(page, () => window.__shell.calls.filter((c) => c.command === 'start_connect').length === 2);

  // Too late: say so and offer the button again.
  await set_reply(page, 'get_status', { value: { ...signed_out, connect_state: 'expired' } });
  await page.clock.runFor(6000);
  await page.waitForSelector('text=Continue in browser');
  assert.equal(await page.locator('.sign-in [role="alert"]').innerText(),
    'That sign-in took too long. Continue in your browser again.');
  await page.close();
});

// No web browser could be opened (none installed, or no handler for web
// pages): the sign-in goes on, and the panel says what failed and shows the
// address to open in a browser elsewhere.
test('without a browser the panel shows the sign-in address to copy, and the sign-in still ends on the ready page', async () => {
  const url = `${new URL(DOWNLOAD_PAGE).origin}/connect-device?code=0f1e2d3c4b5a69788796a5b4c3d2e1f0`;
  const page = await open_panel(browser, {
    get_status: { value: signed_out },
    start_connect: { value: { opened: false, url } },
  });
  await page.waitForSelector('.sign-in');
  await page.click('text=Continue in browser');
  await page.waitForSelector('.sign-in .no-browser');
  assert.equal((await page.locator('.sign-in .no-browser').innerText()).replace(/\n+/g, '\n'),
    "We couldn't open a web browser\nCopy this address into a browser to sign in. " +
    `Vantrel moves on by itself once you're signed in.\n${url}\nTry your browser again`);
  assert.deepEqual(await page.locator('.sign-in [role="alert"]').allInnerTexts(), ["We couldn't open a web browser"]);
  assert.equal(await page.locator('text=Continue in browser').count(), 0);
  // One click takes the whole address, ready to be copied.
  await page.click('.vn-sign-in-address');
  assert.equal(await page.evaluate(() => String(window.getSelection())), url);

  // Tried again, the browser opens: the usual waiting view.
  await set_reply(page, 'start_connect', { value: null });
  await page.click('text=Try your browser again');
  await page.waitForSelector('.sign-in .vn-sign-in-waiting:not(.no-browser)');
  assert.equal((await calls(page, 'start_connect')).length, 2);

  await set_reply(page, 'get_status', { value: status({ connect_state: 'done', session: session({ state: 'idle' }) }) });
  await page.clock.runFor(2000);
  await page.waitForSelector('.ready');
  await page.close();
});

test('settings: loaded on opening, the switches call their commands, failures keep them', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status({ extension_active: true }) },
    session_detail: { value: detail() },
    get_config: { value: CONFIG },
    set_autostart: { value: { ...CONFIG, autostart: false } },
    set_privacy: { value: { ...CONFIG, screenshots: false } },
    capture_support: { value: { screen: true, setup: '' } },
  });
  await page.click('button[aria-label="Settings"]');
  await page.waitForSelector('.settings .vn-switch');
  assert.equal(await page.locator('.vn-panel-head button[aria-label="Settings"]').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await page.locator('.vn-set-title').allInnerTexts(), ['GENERAL', 'PRIVACY', 'ACCOUNT']);
  const pressed = (label) => page.locator(`.vn-switch[aria-label="${label}"]`).getAttribute('aria-pressed');
  await until(page, () => document.querySelector('.vn-switch[aria-label="Read on-screen text"]').getAttribute('aria-pressed') === 'false');
  assert.equal(await page.locator('.vn-set-row:has-text("Browser extension")').innerText(),
    'Browser extension\nConnected. Sites are recorded on the browser window.\nOn');

  await page.click('.vn-switch[aria-label="Launch on login"]');
  await until(page, () => document.querySelector('.vn-switch[aria-label="Launch on login"]').getAttribute('aria-pressed') === 'false');
  await page.click('.vn-switch[aria-label="Capture screenshots"]');
  await until(page, () => document.querySelector('.vn-switch[aria-label="Capture screenshots"]').getAttribute('aria-pressed') === 'false');
  assert.deepEqual((await calls(page, 'set_autostart')).map((c) => c.args), [{ on: false }]);
  assert.deepEqual((await calls(page, 'set_privacy')).map((c) => c.args), [{ screenshots: false, ocr: false }]);

  await set_reply(page, 'set_privacy', { error: 'disk full' });
  await page.click('.vn-switch[aria-label="Read on-screen text"]');
  await until(page, () => document.querySelector('.vn-panel-alert'));
  assert.equal(await pressed('Read on-screen text'), 'false');
  assert.deepEqual((await calls(page, 'set_privacy')).at(-1).args, { screenshots: false, ocr: true });

  // Back, and again: the settings are read afresh, which clears the alert.
  await page.click('.settings button[aria-label="Back"]');
  assert.equal(await page_name(page), 'home');
  await page.click('button[aria-label="Settings"]');
  await until(page, () => !document.querySelector('.vn-panel-alert'));
  assert.equal((await calls(page, 'get_config')).length, 2);
  await page.close();
});

test('no privacy section while the capture support is unknown or without a screen', async () => {
  for (const reply of [{ pending: true }, { value: { screen: false, setup: 'x' } }]) {
    const page = await open_panel(browser, {
      get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG }, capture_support: reply,
    });
    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector('.settings .vn-switch');
    await until(page, () => window.__shell.calls.some((c) => c.command === 'capture_support'));
    await page.waitForTimeout(100);
    assert.deepEqual(await page.locator('.vn-set-title').allInnerTexts(), ['GENERAL', 'ACCOUNT']);
    await page.close();
  }
});

test('log out needs two clicks in a row, then shows the sign-in page', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG },
    unpair: { value: { ...CONFIG, device_token: '' } },
  });
  await page.click('button[aria-label="Settings"]');
  const log_out = page.locator('.vn-set-row.danger');
  await log_out.waitFor();
  await log_out.click();
  assert.equal(await log_out.getAttribute('aria-label'), 'Confirm log out');
  assert.equal(await log_out.locator('b').innerText(), 'Click again to log out');
  // A click elsewhere disarms it.
  await page.click('.settings h2');
  assert.equal(await log_out.getAttribute('aria-label'), 'Log out');
  await log_out.click();
  assert.equal((await calls(page, 'unpair')).length, 0);
  // Time stands still from here: the signed-out status can come only from the
  // reload after the log-out, never from a poll before the click.
  await stand_still(page);
  await set_reply(page, 'get_status', { value: signed_out });
  await log_out.click();
  await page.waitForSelector('.sign-in');
  assert.equal((await calls(page, 'unpair')).length, 1);
  await page.close();

  // Without a device token there is no log-out row.
  const unpaired = await open_panel(browser, { get_status: { value: signed_out }, get_config: { value: { ...CONFIG, device_token: '' } } });
  await unpaired.click('button[aria-label="Settings"]');
  await unpaired.waitForSelector('.settings .vn-switch');
  await until(unpaired, () => window.__shell.calls.some((c) => c.command === 'get_config'));
  assert.equal(await unpaired.locator('.vn-set-row.danger').count(), 0);
  await unpaired.close();
});

test('the settings page quits the program, as the tray does, signed in or not', async () => {
  for (const config of [CONFIG, { ...CONFIG, device_token: '' }]) {
    const page = await open_panel(browser, {
      get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: config },
      quit_app: { value: null },
    });
    await page.click('button[aria-label="Settings"]');
    await page.click('button[aria-label="Quit Vantrel"]');
    await until(page, () => window.__shell.calls.some((c) => c.command === 'quit_app'));
    assert.equal((await calls(page, 'quit_app')).length, 1);
    await page.close();
  }
});

test('the settings page offers the update and installs it', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG },
    check_update: { value: '0.4.0' }, install_update: { pending: true },
  });
  await page.click('button[aria-label="Settings"]');
  const row = page.locator('button[aria-label="Restart to update"]');
  await row.waitFor();
  assert.equal(await row.innerText(), 'Vantrel 0.4.0 is ready\nRestart to update. Your time is kept safe while it installs.');
  await row.click();
  await until(page, () => document.querySelector('button[aria-label="Restart to update"]').disabled);
  assert.match(await row.innerText(), /\nUpdating…$/);
  assert.equal((await calls(page, 'install_update')).length, 1);
  await page.close();
});

test('without screen capture the settings offer the GNOME set-up: install, then log in again; a failed install says why', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG },
    capture_support: { value: { screen: false, setup: 'install_gnome_extension' } },
    install_gnome_extension: { error: 'the GNOME Shell extension could not be installed: No space left on device' },
  });
  await page.click('button[aria-label="Settings"]');
  await page.waitForSelector('.vn-capture-setup');
  assert.deepEqual(await page.locator('.vn-set-title').allInnerTexts(), ['GENERAL', 'SCREEN CAPTURE', 'ACCOUNT']);
  const row = page.locator('.vn-capture-setup');
  assert.equal(await row.innerText(),
    "Install the GNOME extension\nOn GNOME, Vantrel needs its small desktop extension to see the windows of apps made for Wayland — most of GNOME's own apps among them — and to take screenshots.");
  await row.click();
  await page.waitForSelector('.vn-capture-setup [role="alert"]');
  assert.equal(await page.textContent('.vn-capture-setup [role="alert"]'),
    'the GNOME Shell extension could not be installed: No space left on device');

  await set_reply(page, 'install_gnome_extension', { value: { screen: false, setup: 'log_in_again' } });
  await row.click();
  await until(page, () => document.querySelector('.vn-capture-setup')?.tagName === 'DIV');
  assert.equal(await page.locator('.vn-capture-setup').innerText(),
    'GNOME extension\nThe Vantrel GNOME extension is installed. Log out and back in to turn it on.');
  assert.equal((await calls(page, 'install_gnome_extension')).length, 2);
  assert.equal(await page.locator('.vn-switch[aria-label="Capture screenshots"]').count(), 0);
  await page.close();
});

test('with screen capture from an older GNOME extension the settings offer its update, due at the next log-in', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG },
    capture_support: { value: { screen: true, setup: 'update_gnome_extension' } },
    install_gnome_extension: { value: { screen: true, setup: 'log_in_to_update' } },
  });
  await page.click('button[aria-label="Settings"]');
  await page.waitForSelector('.vn-capture-setup');
  assert.deepEqual(await page.locator('.vn-set-title').allInnerTexts(), ['GENERAL', 'PRIVACY', 'SCREEN CAPTURE', 'ACCOUNT']);
  assert.equal(await page.locator('.vn-switch[aria-label="Capture screenshots"]').count(), 1);
  await page.locator('.vn-capture-setup').click();
  await until(page, () => document.querySelector('.vn-capture-setup')?.tagName === 'DIV');
  assert.equal(await page.locator('.vn-capture-setup').innerText(),
    'GNOME extension\nThe Vantrel GNOME extension is updated. The new version starts when you log out and back in; the one running now keeps working until then.');
  await page.close();
});

test('installing over GNOME user extensions that were switched off says they are on again', async () => {
  const page = await open_panel(browser, {
    get_status: { value: status() }, session_detail: { value: detail() }, get_config: { value: CONFIG },
    capture_support: { value: { screen: false, setup: 'install_gnome_extension' } },
    install_gnome_extension: { value: { screen: false, setup: 'log_in_again_extensions_on' } },
  });
  await page.click('button[aria-label="Settings"]');
  await page.waitForSelector('.vn-capture-setup');
  await page.locator('.vn-capture-setup').click();
  await until(page, () => document.querySelector('.vn-capture-setup')?.tagName === 'DIV');
  assert.equal(await page.locator('.vn-capture-setup').innerText(),
    "GNOME extension\nThe Vantrel GNOME extension is installed, and GNOME's user extensions, which were turned off, are turned on again. Log out and back in to turn it on.");
  await page.close();
});
