// The panel's naming and summary rules, on their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agents_text,
  category_label,
  correction_body,
  count_text,
  display_name,
  drawable_icon,
  icon_colour,
  icon_key,
  project_line,
  quote_of_day,
  score_view,
  split_view,
} from '../../src/mini/panel/vocabulary.js';
import { next_icon_cache } from '../../src/mini/panel/panel_state.js';

test('display names of runs: the site table, the second-to-last label, short labels and apps', () => {
  const cases = [
    [{ appName: 'Safari', urlHost: 'www.youtube.com' }, true, 'YouTube'],
    [{ appName: 'Safari', urlHost: 'www.youtube.com' }, false, 'Youtube'],
    [{ appName: 'Safari', urlHost: 'mail.google.com' }, true, 'Gmail'],
    [{ appName: 'Safari', urlHost: 'teams.live.com' }, true, 'Microsoft Teams'],
    [{ appName: 'Safari', urlHost: 'www.bbc.co.uk' }, true, 'www.bbc.co.uk'.slice(4)],
    [{ appName: 'Safari', urlHost: 'foo.abc.io' }, true, 'Abc'],
    [{ appName: 'Safari', urlHost: 'localhost' }, true, 'Localhost'],
    [{ appName: 'Safari', urlHost: 'x.io' }, true, 'x.io'],
    [{ appName: 'Code' }, true, 'Code'],
  ];
  for (const [run, table, want] of cases) assert.equal(display_name(run, table), want, JSON.stringify(run));
});

test('agents are counted in order of first appearance; the project line falls back', () => {
  const two = { tool: 'Claude Code', projectName: 'vantrel' };
  assert.equal(agents_text([two, { tool: 'Cursor' }, two]), 'Claude Code · vantrel × 2, Cursor');
  assert.equal(agents_text([]), '');
  assert.equal(project_line({ agents: [], projectName: 'site' }), 'site');
  assert.equal(project_line({ agents: [] }), 'No project');
  assert.equal(project_line({ agents: [{ tool: 'Codex' }], projectName: 'site' }), 'Codex');
});

test('categories, icon keys and the letter colours', () => {
  assert.deepEqual(['comms', 'ai-assisted', 'gardening', ''].map(category_label), ['Chat', 'Coding', 'Gardening', '']);
  assert.equal(icon_key({ appName: 'Safari', urlHost: 'WWW.GitHub.com' }), 'host:github.com');
  assert.equal(icon_key({ appName: 'Code' }), 'app:Code');
  // h = 31 * h + code, unsigned: "a" is 97 -> entry 97 mod 7 = 6; "ab" 3105 -> 4.
  assert.equal(icon_colour('a'), '#5f6b7a');
  assert.equal(icon_colour('ab'), '#8a5cf5');
  // A long name overflows 32 bits and still lands on an entry.
  assert.ok(icon_colour('a very long application name indeed'.repeat(4)).startsWith('#'));
  assert.deepEqual(['data:image/png;base64,AAAA', 'https://x.test/a.png', 'javascript:1', null].map(drawable_icon), [true, false, false, false]);
});

test('correction bodies: host or app match, only the changed fields, the verdict as a focus word', () => {
  const site = { appName: 'Safari', urlHost: 'www.youtube.com', title: 'Lo-fi' };
  assert.deepEqual(correction_body(site, { verdict: 'unproductive' }), {
    scope: 'rule', match: { host: 'www.youtube.com' }, focus: 'distraction',
    segment: { appName: 'Safari', urlHost: 'www.youtube.com', windowTitle: 'Lo-fi' },
  });
  assert.deepEqual(correction_body({ appName: 'Code' }, { category: 'design' }), {
    scope: 'rule', match: { app: 'Code' }, category: 'design', segment: { appName: 'Code' },
  });
  assert.equal(correction_body({ appName: 'Code' }, { verdict: 'productive' }).focus, 'productive');
});

test('the score texts and the split legend', () => {
  const cases = [
    [{ focusScore: 78, averageFocusScore: 71 }, 7, '7 points above your average', 'Higher than your average'],
    [{ focusScore: 70, averageFocusScore: 71 }, -1, '1 point below your average', 'Lower than your average'],
    [{ focusScore: 71, averageFocusScore: 71 }, 0, '', 'Right on your average'],
    [{ focusScore: 72, averageFocusScore: 71.6 }, 0.4, '0.4 points above your average', 'Higher than your average'],
    [{ focusScore: 72, averageFocusScore: 72.35 }, -0.35, '0.35 points below your average', 'Lower than your average'],
    [{ focusScore: 71, averageFocusScore: null }, null, '', 'Your average appears after a few days'],
    [{ focusScore: null, averageFocusScore: 60 }, null, '', 'Your average appears after a few days'],
  ];
  for (const [detail, delta, title, note] of cases) {
    assert.deepEqual((({ delta: d, title: t, note: n }) => [d, t, n])(score_view(detail)), [delta, title, note], JSON.stringify(detail));
  }
  // Percentages are of the tracked time, the bar of the split's total.
  const split = split_view({ trackedSec: 3600, split: { productive: 1800, unproductive: 600 } });
  assert.deepEqual(split, { bar: [75, 25], productive: '30m (50%)', unproductive: '10m (17%)' });
  assert.deepEqual(split_view({ trackedSec: 0, split: { productive: 0, unproductive: 0 } }),
    { bar: null, productive: '0s (0%)', unproductive: '0s (0%)' });
});

test('the quote of the day turns at midnight UTC and the suggestion counts', () => {
  const before = Date.parse('2026-12-14T23:59:59Z');
  assert.notDeepEqual(quote_of_day(before), quote_of_day(before + 1000));
  assert.deepEqual(quote_of_day(before), quote_of_day(Date.parse('2026-12-14T00:00:00Z')));
  assert.equal(count_text(3, 3), '3 times');
  assert.equal(count_text(3, 4), '3 of 4 times');
});

test('the detail-icon cache keeps the named keys, old images where only the key came', () => {
  const cache = { 'app:Code': 'data:image/png;base64,OLD', 'host:gone.com': 'data:image/png;base64,GONE' };
  assert.deepEqual(next_icon_cache(cache, { icons: { 'host:new.com': 'data:N' }, iconKeys: ['app:Code', 'host:new.com', 'host:none'] }),
    { 'app:Code': 'data:image/png;base64,OLD', 'host:new.com': 'data:N' });
  assert.deepEqual(next_icon_cache(cache, { icons: { a: 'data:A' } }), { a: 'data:A' });
  assert.deepEqual(next_icon_cache(cache, {}), {});
});
