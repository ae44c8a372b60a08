// Both windows under the program's policy: the module chosen by the label,
// nothing refused by the policy, and nothing of the other window loaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, shell_state, until } from '../support/browser.js';
import { paired_replies } from '../support/fixtures.js';

const MODULE = /^\/assets\/(App|Mini|UpdateRow|index)-[\w-]{8}\.(js|css)$/;

const modules_of = (page) =>
  page.requested.filter((p) => MODULE.test(p)).map((p) => p.replace(/-[\w-]{8}\./, '.').slice('/assets/'.length)).sort();

test('each window loads its own module under the policy, the other window\'s never', async () => {
  const browser = await open_browser();
  try {
    const cases = [
      { label: 'mini', body: 'vn mini-body', slot: 'widget', modules: ['Mini.css', 'Mini.js', 'UpdateRow.js', 'index.css', 'index.js'] },
      { label: 'main', body: 'vn desk', slot: 'main-window', modules: ['App.js', 'UpdateRow.js', 'index.css', 'index.js'] },
      { label: undefined, body: 'vn desk', slot: 'main-window', modules: ['App.js', 'UpdateRow.js', 'index.css', 'index.js'] },
    ];
    for (const c of cases) {
      const page = await browser.open(c.label, { path: '/settings', replies: paired_replies() });
      await page.waitForSelector(`[data-slot="${c.slot}"]`);
      await page.waitForLoadState('networkidle');
      assert.equal(await page.evaluate(() => document.body.className), c.body, `body of ${c.label}`);
      assert.deepEqual(modules_of(page), c.modules, `modules of ${c.label}`);
      const state = await shell_state(page);
      assert.deepEqual(state.violations, [], `policy violations of ${c.label}`);
      // Only the main window's home page asks what capture this computer supports.
      assert.equal(state.calls.filter((x) => x.command === 'capture_support').length, c.label === 'mini' ? 0 : 1);
      assert.deepEqual(page.page_errors, []);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('the capture support stays unknown until it is answered and after a failure', async () => {
  const browser = await open_browser();
  try {
    const cases = [
      [{ value: { screen: true, setup: 'not_needed' } }, 'true'],
      [{ value: { screen: false, setup: 'not_needed' } }, 'false'],
      [{ error: 'failed' }, 'unknown'],
      [{ pending: true }, 'unknown'],
    ];
    for (const [reply, screen] of cases) {
      const page = await browser.open('main', { replies: paired_replies({ capture_support: reply }) });
      await page.waitForSelector('.vn-settings');
      await until(page, () => window.__shell.calls.some((c) => c.command === 'capture_support'));
      await page.waitForTimeout(100);
      assert.equal(await page.getAttribute('.vn-settings', 'data-screen'), screen, JSON.stringify(reply));
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('the page is answered for any path with the policy and its script hashes', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.context.newPage();
    for (const path of ['/', '/index.html', '/settings']) {
      const res = await page.request.get(browser.server.origin + path);
      const policy = res.headers()['content-security-policy'];
      assert.equal(policy, browser.server.policy, path);
      assert.match(await res.text(), /<div id="root"><\/div>/);
    }
    // Four script files and the page's first-paint script.
    const script_src = browser.server.policy.split('; ').find((d) => d.startsWith('script-src '));
    assert.equal(script_src.split(' ').filter((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)).length, 5);
  } finally {
    await browser.close();
  }
});

test('a changed first-paint script is refused and the page paints without its theme', async () => {
  const browser = await open_browser({ colorScheme: 'dark' });
  try {
    const change_one_blank = (page) =>
      page.route('**/index.html', async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, body: (await res.text()).replace("var c='system'", "var c= 'system'") });
      });
    const intact = await browser.open('main');
    await intact.waitForSelector('[data-slot="main-window"]');
    assert.equal((await shell_state(intact)).theme_at_body, 'dark');

    const changed = await browser.open('main', { path: '/index.html', before: change_one_blank });
    await until(changed, () => window.__shell.violations.length > 0);
    const state = await shell_state(changed);
    assert.match(state.violations[0], /^script-src/);
    assert.equal(state.theme_at_body, null);
  } finally {
    await browser.close();
  }
});
