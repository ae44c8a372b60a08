import { test } from 'node:test';
import assert from 'node:assert/strict';
import { update_text } from '../../src/frame/update_text.js';

const PAGE = 'https://app.example/download';

test('update_text', () => {
  const cases = [
    [{ version: null, required: false }, 'idle', null],
    [{ version: null, required: false }, 'error', null],
    [{ version: '0.4.0', required: false }, 'idle', { title: 'Vantrel 0.4.0 is ready', detail: 'Restart to update. Your time is kept safe while it installs.' }],
    [{ version: '0.4.0', required: false }, 'installing', { title: 'Vantrel 0.4.0 is ready', detail: 'Restart to update. Your time is kept safe while it installs.' }],
    [{ version: '0.4.0', required: true }, 'idle', { title: 'Update required: Vantrel 0.4.0', detail: 'This version is no longer supported. Restart to update — your time is kept safe.' }],
    [{ version: '0.4.0', required: true }, 'error', { title: 'Update required: Vantrel 0.4.0', detail: "The update didn't install — check your internet and try again." }],
    [{ version: '0.4.0', required: false }, 'error', { title: 'Vantrel 0.4.0 is ready', detail: "The update didn't install — check your internet and try again." }],
    [{ version: null, required: true }, 'idle', { title: 'Update required', detail: `This version of Vantrel is no longer supported. Get the latest from ${PAGE}.` }],
  ];
  for (const [update, install, want] of cases) {
    assert.deepEqual(update_text(update, install, PAGE), want, JSON.stringify([update, install]));
  }
});
