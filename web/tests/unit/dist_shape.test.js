import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dist_problems } from '../../tools/check-dist.js';
import { inline_scripts, script_hashes } from '../../tools/script-hashes.js';
import { createHash } from 'node:crypto';

const GOOD = [
  'index.html',
  'assets/index-B9F-VKnc.js',
  'assets/App-BkFGDLQH.js',
  'assets/Mini-UfeggOfZ.js',
  'assets/UpdateRow-CNTzZ9Bd.js',
  'assets/index-B6uVehjK.css',
  'assets/Mini-BN_VCEP_.css',
  'assets/vantrel-wordmark-CBSE11bW.svg',
  'assets/app-icon-white-r3VFDG0n.png',
  'assets/figtree-latin-var-BAO9vIxu.woff2',
  'assets/inter-latin-var-Dx4kXJAl.woff2',
  'assets/unbounded-latin-var-D5afBTBx.woff2',
  'assets/source-serif-4-latin-var-BpEBLj1O.woff2',
  'assets/libre-baskerville-italic-latin-BXKZ47Qj.woff2',
];

test('the build output must have the 14-file shape', () => {
  assert.deepEqual(dist_problems(GOOD), []);
  const cases = [
    [GOOD.filter((f) => !f.startsWith('assets/UpdateRow')), /UpdateRow.*found 0/],
    [[...GOOD, 'assets/images-AAAAAAAA.js'], /unexpected file assets\/images-AAAAAAAA\.js/],
    [[...GOOD, 'assets/App-CCCCCCCC.js'], /App.*found 2/],
    [GOOD.map((f) => f.replace('inter-latin-var', 'inter-latin-wght-normal')), /inter-latin-var.*found 0/],
  ];
  for (const [files, problem] of cases) assert.match(dist_problems(files).join('\n'), problem);
});

test('script hashes: whole script files and the text of bare inline scripts', () => {
  const inline = "(function(){ var a = 1;\n})()";
  const html = `<head><script>${inline}</script><script type="module" src="/assets/index-x.js"></script></head>`;
  assert.deepEqual(inline_scripts(html), [inline]);
  const js = Buffer.from('export const x = 1;\n');
  const { global, pages } = script_hashes(new Map([['/index.html', Buffer.from(html)], ['/assets/index-x.js', js], ['/assets/a.css', Buffer.from('a{}')]]));
  const b64 = (t) => `'sha256-${createHash('sha256').update(t).digest('base64')}'`;
  assert.deepEqual(global, [b64(js)]);
  assert.deepEqual(pages.get('/index.html'), [b64(inline)]);
  assert.equal(global[0].length, 53);
});
