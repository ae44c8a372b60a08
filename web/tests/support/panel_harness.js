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
