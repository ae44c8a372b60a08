import { test } from 'node:test';
import assert from 'node:assert/strict';
import { format_clock, format_duration, format_time_of_day } from '../../src/frame/format.js';

test('format_clock', () => {
  const cases = [
    [0, '00:00:00'],
    [-5, '00:00:00'],
    [59.9, '00:00:59'],
    [61, '00:01:01'],
    [3661, '01:01:01'],
    [86399, '23:59:59'],
    [360000, '100:00:00'],
    [Number.NaN, '00:00:00'],
  ];
  for (const [s, want] of cases) assert.equal(format_clock(s), want, `format_clock(${s})`);
});

test('format_duration', () => {
  const cases = [
    [-1, '0s'],
    [0, '0s'],
    [45, '45s'],
    [59.9, '59s'],
    [60, '1m'],
    [719, '11m'],
    [720, '12m'],
    [3599, '59m'],
    [3600, '1h 00m'],
    [3900, '1h 05m'],
    [90061, '25h 01m'],
  ];
  for (const [s, want] of cases) assert.equal(format_duration(s), want, `format_duration(${s})`);
});

test('format_time_of_day is the local 24-hour time', () => {
  const saved = process.env.TZ;
  try {
    process.env.TZ = 'UTC';
    assert.equal(format_time_of_day(Date.UTC(2026, 0, 5, 9, 5, 59)), '09:05');
    assert.equal(format_time_of_day(Date.UTC(2026, 0, 5, 21, 30)), '21:30');
    assert.equal(format_time_of_day(Date.UTC(2026, 0, 5, 0, 7)), '00:07');
    process.env.TZ = 'Asia/Kolkata';
    assert.equal(format_time_of_day(Date.UTC(2026, 0, 5, 9, 5)), '14:35');
    assert.equal(format_time_of_day(Number.NaN), new Date(Number.NaN).toLocaleTimeString());
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
});
