// The page's own uncaught errors and rejections reach the program scrubbed,
// at most five per page load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, open_browser, until } from '../support/browser.js';

const reports = (page) => calls(page, 'report_ui_error');
const wait_reports = (page, n) => until(page, (k) => window.__shell.calls.filter((c) => c.command === 'report_ui_error').length >= k, n);

test('thrown errors and rejections are reported scrubbed, as "name: message"', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('mini');
    await page.waitForSelector('[data-slot="widget"]');
    await page.evaluate(() => {
      setTimeout(() => {
        const e = new TypeError('no account for ann.lee@example.com at https://api.example.com/v1/users/7?key=s3cret');
        e.stack = 'TypeError: boom\n    at load (http://127.0.0.1/assets/App-x.js?v=2:12:34)\n    at run (http://127.0.0.1/assets/index-y.js:1:2)';
        throw e;
      });
      Promise.reject(42);
      Promise.reject('plain words');
      setTimeout(() => {
        throw new RangeError('from a real stack');
      });
    });
    await wait_reports(page, 4);
    const sent = (await reports(page)).map((c) => c.args);
    const by_message = Object.fromEntries(sent.map((a) => [a.message, a.stack]));
    assert.deepEqual(Object.keys(by_message).sort(), [
      'Error: Non-error thrown',
      'Error: plain words',
      'RangeError: from a real stack',
      'TypeError: no account for [email] at https://api.example.com/…',
    ]);
    assert.equal(by_message['TypeError: no account for [email] at https://api.example.com/…'],
      'TypeError: boom\n    at load (http://127.0.0.1/assets/App-x.js:12:34)\n    at run (http://127.0.0.1/assets/index-y.js:1:2)');
    assert.match(by_message['RangeError: from a real stack'], /^RangeError: from a real stack\n/);
    for (const a of sent) assert.deepEqual(Object.keys(a).sort(), ['message', 'stack']);
  } finally {
    await browser.close();
  }
});

test('the sixth error of a page load is not reported; a new load counts again; a failing report is swallowed', async () => {
  const browser = await open_browser();
  try {
    const page = await browser.open('main', { replies: { report_ui_error: { error: 'no' } } });
    await page.waitForSelector('[data-slot="main-window"]');
    const throw_errors = (n) =>
      page.evaluate((k) => {
        for (let i = 1; i <= k; i++) setTimeout(() => { throw new Error(`number ${i}`); });
      }, n);
    await throw_errors(7);
    await wait_reports(page, 5);
    await page.waitForTimeout(300);
    assert.deepEqual((await reports(page)).map((c) => c.args.message),
      ['Error: number 1', 'Error: number 2', 'Error: number 3', 'Error: number 4', 'Error: number 5']);

    await page.reload();
    await page.waitForSelector('[data-slot="main-window"]');
    await throw_errors(1);
    await wait_reports(page, 1);
    assert.equal((await reports(page)).length, 1);
  } finally {
    await browser.close();
  }
});
