// Figures of the built web interface: the size of every file plain and
// packed (brotli, as the program stores it), and the time from navigation
// to first paint of each window in Chromium.
// Usage: node bench/measure.js DIST [LOADS]
import { brotliCompressSync, constants } from 'node:zlib';
import { open_browser } from '../tests/support/browser.js';
import { pack } from '../tests/support/app_server.js';

const dir = process.argv[2] ?? process.env.VANTREL_WEB_DIST_DIR;
const loads = Number(process.argv[3] ?? 15);
process.env.VANTREL_WEB_DIST_DIR = dir;

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const { plain } = pack(dir);
let total_plain = 0;
let total_packed = 0;
console.log('file'.padEnd(52), 'plain'.padStart(10), 'packed'.padStart(10));
for (const [path, bytes] of [...plain].sort()) {
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
  }).length;
  total_plain += bytes.length;
  total_packed += packed;
  console.log(path.padEnd(52), kib(bytes.length).padStart(10), kib(packed).padStart(10));
}
console.log('all files'.padEnd(52), kib(total_plain).padStart(10), kib(total_packed).padStart(10));

// Marks the moment the window's own view is in the page.
function mark_view() {
  new MutationObserver((_, observer) => {
    if (document.querySelector('[data-slot]')) {
      performance.mark('view');
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const windows = [
  ['main', { width: 420, height: 620 }, '[data-slot="main-window"]'],
  // Headless Chromium reports no paint timing for views as small as the dot
  // or the bar: the widget is timed in the panel's window size.
  ['mini', { width: 547, height: 980 }, '[data-slot="widget"]'],
];
for (const [label, viewport, ready] of windows) {
  const browser = await open_browser({ viewport });
  try {
    const first_paint = [];
    const drawn = [];
    for (let i = 0; i <= loads; i++) {
      const page = await browser.open(label, { before: (p) => p.addInitScript(mark_view) });
      await page.waitForSelector(ready);
      const t = await page.evaluate(
        () =>
          new Promise((resolve) => {
            new PerformanceObserver((list, observer) => {
              const paint = list.getEntries().find((e) => e.name === 'first-paint');
              if (!paint) return;
              observer.disconnect();
              resolve({ paint: paint.startTime, now: performance.getEntriesByName('view')[0].startTime });
            }).observe({ type: 'paint', buffered: true });
          }),
      );
      // The first load fills the caches; the program's webview serves from memory.
      if (i > 0) {
        first_paint.push(t.paint);
        drawn.push(t.now);
      }
      await page.close();
    }
    console.log(
      `${label}: navigation -> first paint median ${median(first_paint).toFixed(1)} ms;` +
        ` -> window view in the page ${median(drawn).toFixed(1)} ms; ${loads} loads`,
    );
  } finally {
    await browser.close();
  }
}
