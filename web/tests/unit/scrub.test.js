import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scrub_message, scrub_stack } from '../../src/frame/scrub.js';
import { build_report } from '../../src/frame/error_reports.js';

test('scrub_message hides addresses and keeps only scheme and host of URLs', () => {
  const cases = [
    ['mail jo.doe+x@mail.example.co failed', 'mail [email] failed'],
    ['a@b.c is no address', 'a@b.c is no address'],
    ['GET https://api.example.com/v1/users/42?token=abc failed', 'GET https://api.example.com/… failed'],
    ['at HTTPS://Host.Example:8443/x#frag. Next', 'at HTTPS://Host.Example:8443/… Next'],
    ['("http://h.example/p/q") and <ftp://f.example/x>', '("http://h.example/…") and <ftp://f.example/…>'],
    ['(see http://h.example/a/b) next', '(see http://h.example/…) next'],
    ['vantrel://localhost/assets/App.js:1:2', 'vantrel://localhost/…'],
    ['no url here: 1://x', 'no url here: 1://x'],
  ];
  for (const [input, want] of cases) assert.equal(scrub_message(input), want, input);
});

test('scrub_stack drops queries and fragments but keeps paths, lines and columns', () => {
  const cases = [
    ['at f (vantrel://localhost/assets/App-x.js?v=3:12:7)', 'at f (vantrel://localhost/assets/App-x.js:12:7)'],
    ['at g (https://h.example/a.js#top:1:2)', 'at g (https://h.example/a.js:1:2)'],
    ['at h (https://h.example/a.js:9:1)', 'at h (https://h.example/a.js:9:1)'],
    ['at i https://h.example/p?q=1 then', 'at i https://h.example/p then'],
    ['by me@corp.example.org', 'by [email]'],
  ];
  for (const [input, want] of cases) assert.equal(scrub_stack(input), want, input);
});

test('the limits count UTF-16 code units', () => {
  assert.equal(scrub_message('x'.repeat(1200)).length, 1000);
  assert.equal(scrub_stack('é'.repeat(5000)).length, 4000);
  assert.equal(scrub_message('😀'.repeat(600)).length, 1000);
});

test('build_report turns every thrown value into name and message', () => {
  const type_error = new TypeError('no user bob@example.com at https://api.example.com/u/1?t=2');
  type_error.stack = 'TypeError: x\n    at f (vantrel://localhost/assets/index-a.js?x=1:3:4)';
  const no_stack = new RangeError('r');
  no_stack.stack = undefined;
  const cases = [
    [type_error, { message: 'TypeError: no user [email] at https://api.example.com/…', stack: 'TypeError: x\n    at f (vantrel://localhost/assets/index-a.js:3:4)' }],
    [no_stack, { message: 'RangeError: r', stack: null }],
    [42, { message: 'Error: Non-error thrown' }],
    [null, { message: 'Error: Non-error thrown' }],
    [{ message: 'plain object' }, { message: 'Error: Non-error thrown' }],
    ['just text', { message: 'Error: just text' }],
  ];
  for (const [value, want] of cases) {
    const report = build_report(value);
    assert.equal(report.message, want.message);
    if ('stack' in want) assert.equal(report.stack, want.stack);
    else assert.equal(typeof report.stack, 'string');
  }
});
