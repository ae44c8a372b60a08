import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reduce_theme_choice, resolve_theme, theme_cookie } from '../../src/frame/theme_choice.js';

test('a stored value reduces to a choice and resolves against the system', () => {
  const cases = [
    // stored, system prefers dark, choice, resolved
    ['light', true, 'light', 'light'],
    ['dark', false, 'dark', 'dark'],
    ['system', true, 'system', 'dark'],
    ['system', false, 'system', 'light'],
    ['blue', true, 'system', 'dark'],
    ['Dark', false, 'system', 'light'],
    [null, true, 'system', 'dark'],
    [undefined, false, 'system', 'light'],
  ];
  for (const [stored, prefers_dark, choice, resolved] of cases) {
    assert.equal(reduce_theme_choice(stored), choice, `${stored}`);
    assert.equal(resolve_theme(choice, prefers_dark), resolved, `${stored} ${prefers_dark}`);
  }
});

test('theme cookies last a year and are secure on https only', () => {
  assert.equal(theme_cookie('vantrel-theme', 'dark', 'vantrel:'), 'vantrel-theme=dark;path=/;max-age=31536000;samesite=lax');
  assert.equal(theme_cookie('vantrel-resolved', 'light', 'https:'), 'vantrel-resolved=light;path=/;max-age=31536000;samesite=lax;secure');
});
