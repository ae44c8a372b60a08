// Build of the web interface: one page, one entry module, the main window's
// and the widget's modules loaded on demand, one module both of them share,
// two style sheets, and the fonts and images under hashed names. The program
// packs exactly this output, so the file names and their number matter.
import { defineConfig } from 'vite';

// Fonts come from their packages under names of their own; the page's file
// names say which face each one is.
const FONT_NAMES = {
  'figtree-latin-wght-normal': 'figtree-latin-var',
  'inter-latin-wght-normal': 'inter-latin-var',
  'unbounded-latin-wght-normal': 'unbounded-latin-var',
  'source-serif-4-latin-wght-normal': 'source-serif-4-latin-var',
  'libre-baskerville-latin-400-italic': 'libre-baskerville-italic-latin',
};

function assetFileNames(info) {
  const file = info.name ?? '';
  const dot = file.lastIndexOf('.');
  const base = dot > 0 ? file.slice(0, dot) : file;
  const name = FONT_NAMES[base] ?? base;
  return `assets/${name}-[hash][extname]`;
}

// The one module that both windows share (the update card, its hooks and the
// shared images; neither window's own code) is named after the update card.
function chunkFileNames(chunk) {
  const shared = !chunk.isEntry && !chunk.isDynamicEntry;
  return `assets/${shared ? 'UpdateRow' : '[name]'}-[hash].js`;
}

export default defineConfig({
  base: '/',
  publicDir: false,
  define: {
    __VANTREL_DOWNLOAD_PAGE__: JSON.stringify(process.env.VANTREL_DOWNLOAD_PAGE ?? ''),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    target: 'es2020',
    // Every image and font is its own file: the policy admits data URLs for
    // images, but fonts must come from the own origin.
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames,
        assetFileNames,
      },
    },
  },
});
