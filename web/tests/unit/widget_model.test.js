// The widget's pure rules: the score's band, the bar's label and seconds, the
// icon cache kept between detail fetches, and the one-click correction body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bar_model, clock_seconds, score_band } from '../../src/mini/bar_model.js';
import { app_icon_map, merge_icons, next_detail_icons } from '../../src/mini/icon_cache.js';
import { correction_body } from '../../src/mini/correction.js';

test('score bands', () => {
  const cases = [[null, 'Warming up', 'none'], [100, 'In flow', 'flow'], [80, 'In flow', 'flow'], [79.9, 'Productive', 'good'],
    [60, 'Productive', 'good'], [40, 'Mixed', 'mixed'], [39, 'Distracted', 'low'], [0, 'Distracted', 'low']];
  for (const [score, label, tone] of cases) assert.deepEqual(score_band(score), { label, tone }, String(score));
});

test('bar label and seconds by state', () => {
  const now = 1_000_000_000;
  const status = (session, over = {}) => ({ paired: true, auth_failed: false, connect_state: 'idle', today_sec: 100, session, ...over });
  const cases = [
    // status, score, label, seconds
    [status({ state: 'active' }), 85, 'FLOW', 105],
    [status({ state: 'active' }), null, 'SESSION', 105],
    [status({ state: 'idle' }), 90, 'IDLE', 100],
    [status({ state: 'off' }), null, 'STOPPED', 100],
    [status({ state: 'paused', pause: { until: now / 1000 + 30 } }), null, 'PAUSED', 30],
    [status({ state: 'paused', pause: { until: now / 1000 - 30 } }), null, 'PAUSED', 0],
    [status({ state: 'active' }, { connect_state: 'done' }), null, 'READY', 0],
    [status({ state: 'active' }, { auth_failed: true }), null, 'Vantrel', 0],
    [status(null, { today_sec: undefined }), null, 'SESSION', 42],
  ];
  for (const [s, score, label, seconds] of cases) {
    const m = bar_model({ status: s, score, today_tracked: 42, status_at: now - 5000, open: false });
    assert.deepEqual([m.label, clock_seconds(m.clock, now)], [label, seconds], JSON.stringify(s));
  }
});

test('the wave draws the last 20 values, clamped', () => {
  const wave = [...Array(25).fill(0), -1, 0.5, 2, 0, 1];
  const m = bar_model({ status: { paired: true, session: { state: 'active', wave } }, score: null, today_tracked: 0, status_at: null, open: false });
  assert.equal(m.wave.length, 20);
  assert.deepEqual(m.wave.slice(-5), [18, 59, 100, 18, 100]);
  assert.equal(m.live, true);
});

test('the detail-icon cache keeps what the service asks for, with held values', () => {
  const cache = { 'host:a.test': 'data:a', 'app:Mail': 'data:mail' };
  const cases = [
    [{ iconKeys: ['host:a.test', 'host:b.test', 'app:Gone'], icons: { 'host:b.test': 'data:b' } }, { 'host:a.test': 'data:a', 'host:b.test': 'data:b' }],
    [{ icons: { 'host:c.test': 'data:c' } }, { 'host:c.test': 'data:c' }],
    [{}, {}],
    [null, {}],
  ];
  for (const [detail, want] of cases) assert.deepEqual(next_detail_icons(cache, detail), want, JSON.stringify(detail));
  const apps = app_icon_map({ Mail: 'data:mail2', Bad: 3 });
  assert.deepEqual(apps, { Mail: 'data:mail2', 'app:Mail': 'data:mail2' });
  assert.equal(merge_icons(cache, apps)['app:Mail'], 'data:mail2');
});

test('correction bodies', () => {
  const site = { appName: 'Chrome', urlHost: 'www.example.test', title: 'Example' };
  assert.deepEqual(correction_body(site, { verdict: 'unproductive' }),
    { scope: 'rule', match: { host: 'www.example.test' }, focus: 'distraction', segment: { appName: 'Chrome', urlHost: 'www.example.test', windowTitle: 'Example' } });
  assert.deepEqual(correction_body({ appName: 'Xcode' }, { category: 'coding', verdict: 'productive' }),
    { scope: 'rule', match: { app: 'Xcode' }, category: 'coding', focus: 'productive', segment: { appName: 'Xcode' } });
});
