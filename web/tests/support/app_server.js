// A stand-in for the program's serving of the built pages: every file packed
// as a brotli stream and unpacked for each answer, unknown paths answered
// with the page, and every HTML answer carrying the program's policy with
// the script hashes of the packed files.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';
import { list_files } from '../../tools/check-dist.js';
import { script_hashes } from '../../tools/script-hashes.js';

export const BASE_POLICY = [
  "default-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  'connect-src ipc: http://ipc.localhost',
];

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export function dist_dir() {
  const dir = process.env.VANTREL_WEB_DIST_DIR;
  if (!dir) throw new Error('VANTREL_WEB_DIST_DIR names no built web interface');
  return dir;
}

export function pack(dir) {
  const packed = new Map();
  const plain = new Map();
  for (const rel of list_files(dir)) {
    const bytes = readFileSync(join(dir, rel));
    plain.set(`/${rel}`, bytes);
    packed.set(`/${rel}`, brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_LGWIN]: 22 } }));
  }
  return { packed, plain };
}

export function page_policy(hashes, page) {
  const sources = ["'self'", ...hashes.global, ...(hashes.pages.get(page) ?? [])];
  return [...BASE_POLICY, `script-src ${sources.join(' ')}`].join('; ');
}

// Starts the server on an ephemeral loopback port; resolves to
// { origin, policy, close() }.
export async function start_app_server(dir = dist_dir()) {
  const { packed, plain } = pack(dir);
  const hashes = script_hashes(plain);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const found = [path, `${path}.html`, `${path}/index.html`, '/index.html'].find((p) => packed.has(p));
    const body = brotliDecompressSync(packed.get(found));
    const type = TYPES[found.slice(found.lastIndexOf('.'))] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = page_policy(hashes, found);
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    hashes,
    policy: page_policy(hashes, '/index.html'),
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
