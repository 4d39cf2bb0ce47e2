// Builds the web client into OUT: scripts and styles under content-hashed
// names, index.html that names the first load's, and files.txt listing what
// the server embeds. Pages imported with import() become chunks of their own,
// fetched when first shown. Offline: esbuild bundles what node_modules holds.
//
//   node web/build.mjs OUT
import { createHash } from 'node:crypto';
import { build } from 'esbuild';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? '');
if (!process.argv[2]) throw new Error('usage: node web/build.mjs OUT');

// Stale hashed files must not be embedded.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const result = await build({
  entryPoints: [join(here, 'src/main.tsx')],
  outdir: out,
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  bundle: true,
  splitting: true,
  minify: true,
  format: 'esm',
  target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
});
const outputs = result.metafile.outputs;
const jsPath = Object.keys(outputs).find((f) => outputs[f].entryPoint?.endsWith('src/main.tsx'));
if (!jsPath || !outputs[jsPath].cssBundle) throw new Error('esbuild gave no script or style sheet');
const js = basename(jsPath);
const css = basename(outputs[jsPath].cssBundle);

// The icon under a hashed name too; linking it keeps browsers from asking for /favicon.ico.
const iconData = readFileSync(join(here, 'src/icon.svg'));
const icon = `icon-${createHash('sha256').update(iconData).digest('hex').slice(0, 8)}.svg`;
writeFileSync(join(out, icon), iconData);

// The chunks the first script imports at once are fetched beside it, not after it.
const preload = outputs[jsPath].imports
  .filter((i) => i.kind === 'import-statement')
  .map((i) => `<link rel="modulepreload" href="/app/${basename(i.path)}">\n`)
  .join('');
const html = readFileSync(join(here, 'index.html'), 'utf8')
  .replace('<script type="module"', `${preload}<script type="module"`)
  .replaceAll('{{js}}', `/app/${js}`)
  .replaceAll('{{css}}', `/app/${css}`)
  .replaceAll('{{icon}}', `/app/${icon}`);
writeFileSync(join(out, 'index.html'), html);

const files = ['index.html', ...Object.keys(outputs).map((f) => basename(f)), icon].map((f) => join(out, f));
writeFileSync(join(out, 'files.txt'), files.join('\n') + '\n');
