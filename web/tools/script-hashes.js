// The script hashes the page's policy names, computed from the built files:
// one for each script file (its whole plain bytes) and one for each bare
// inline script of an HTML page (the text between "<script>" and
// "</script>", white space included).
import { createHash } from 'node:crypto';

export function sha256_source(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

export function inline_scripts(html) {
  return [...String(html).matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

// files: Map of URL path -> plain bytes. Returns { global, pages }.
export function script_hashes(files) {
  const global = [];
  const pages = new Map();
  for (const [path, bytes] of files) {
    if (path.endsWith('.js')) global.push(sha256_source(bytes));
    else if (path.endsWith('.html')) pages.set(path, inline_scripts(bytes.toString('utf8')).map(sha256_source));
  }
  return { global, pages };
}
