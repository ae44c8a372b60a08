// Builds the panel's test page (tests/harness) into a temporary folder, for
// open_browser({ dist }). The program's own build never contains it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

export async function build_panel_harness() {
  const dir = mkdtempSync(join(tmpdir(), 'vantrel-panel-'));
  await build({
    configFile: false,
    root: join(here, '../harness'),
    logLevel: 'error',
    publicDir: false,
    define: { __VANTREL_DOWNLOAD_PAGE__: JSON.stringify(process.env.VANTREL_DOWNLOAD_PAGE ?? '') },
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    build: { outDir: dir, emptyOutDir: true, target: 'es2020', assetsInlineLimit: 0, modulePreload: { polyfill: false }, reportCompressedSize: false },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The panel's window size (the widget in "panel" mode), a fixed time zone
// and the fake clock at NOW.
export const PANEL_VIEWPORT = { width: 547, height: 980 };

export async function open_panel_browser(harness, options = {}) {
  const { open_browser } = await import('./browser.js');
  const { TIMEZONE } = await import('./panel_fixtures.js');
  return open_browser({ dist: harness.dir, viewport: PANEL_VIEWPORT, timezoneId: TIMEZONE, ...options });
}

// Opens the panel test page with the fake clock installed; `init` runs in
// the page before its scripts (to set window.__panel_page or
// window.__panel_slot).
export async function open_panel(browser, replies, { init, initArg, storage } = {}) {
  const { NOW } = await import('./panel_fixtures.js');
  const page = await browser.open('mini', {
    replies,
    storage,
    before: async (p) => {
      // The clock belongs to the whole browser context: a test before this
      // one may have paused it.
      await p.clock.install({ time: NOW });
      await p.clock.resume();
      if (init) await p.addInitScript(init, initArg);
    },
  });
  await page.waitForSelector('.panel');
  return page;
}
