// Checks that the web build gave the 14 files the program packs: the page,
// the entry, the two windows' modules, their shared module, two style sheets,
// two images and five fonts, each asset under a hashed name.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

export const EXPECTED = [
  /^index\.html$/,
  /^assets\/index-[\w-]{8}\.js$/,
  /^assets\/App-[\w-]{8}\.js$/,
  /^assets\/Mini-[\w-]{8}\.js$/,
  /^assets\/UpdateRow-[\w-]{8}\.js$/,
  /^assets\/index-[\w-]{8}\.css$/,
  /^assets\/Mini-[\w-]{8}\.css$/,
  /^assets\/vantrel-wordmark-[\w-]{8}\.svg$/,
  /^assets\/app-icon-white-[\w-]{8}\.png$/,
  /^assets\/figtree-latin-var-[\w-]{8}\.woff2$/,
  /^assets\/inter-latin-var-[\w-]{8}\.woff2$/,
  /^assets\/unbounded-latin-var-[\w-]{8}\.woff2$/,
  /^assets\/source-serif-4-latin-var-[\w-]{8}\.woff2$/,
  /^assets\/libre-baskerville-italic-latin-[\w-]{8}\.woff2$/,
];

export function list_files(dir, prefix = '') {
  return readdirSync(join(dir, prefix)).flatMap((name) => {
    const rel = prefix ? `${prefix}/${name}` : name;
    return statSync(join(dir, rel)).isDirectory() ? list_files(dir, rel) : [rel];
  });
}

// The problems with the file list, none when it has the expected shape.
export function dist_problems(files) {
  const problems = [];
  for (const pattern of EXPECTED) {
    const hits = files.filter((f) => pattern.test(f));
    if (hits.length !== 1) problems.push(`expected one file matching ${pattern}, found ${hits.length}`);
  }
  for (const f of files) {
    if (!EXPECTED.some((p) => p.test(f))) problems.push(`unexpected file ${f}`);
  }
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2];
  const problems = dist_problems(list_files(dir));
  if (problems.length) {
    console.error(`The web build in ${dir} does not have the 14 files the program packs:\n  ${problems.join('\n  ')}`);
    process.exit(1);
  }
}
