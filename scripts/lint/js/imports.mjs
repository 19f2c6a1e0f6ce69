// What ESLint's own rules cannot see across files, for a page that has no build step to catch
// it before the browser does:
//   - a name imported from a module that does not export it (the page would fail to load);
//   - modules that import each other in a circle (a → b → … → a): how two screens end up
//     needing each other to load.
//   node scripts/lint/js/imports.mjs FILE...
// Only static relative imports count (`import { a } from './x.js'`, `import './x.js'`); a
// dynamic import() loads later and cannot form a circle at load time.
import { readFileSync } from 'node:fs';
import { dirname, normalize, join, relative } from 'node:path';

const files = process.argv.slice(2).map((f) => normalize(f));
const known = new Set(files);
const IMPORT = /^\s*import\s+(?:([^'"]*?)\s+from\s+)?['"](\.{1,2}\/[^'"]+)['"]/gm;
const EXPORT_DECL = /^\s*export\s+(?:async\s+)?(?:const|let|var|function\*?|class)\s+([A-Za-z_$][\w$]*)/gm;
const EXPORT_LIST = /^\s*export\s*\{([^}]*)\}/gm;

const sources = new Map(files.map((f) => [f, readFileSync(f, 'utf8')]));
function exportsOf(f) {
  const src = sources.get(f);
  const names = new Set();
  for (const m of src.matchAll(EXPORT_DECL)) names.add(m[1]);
  for (const m of src.matchAll(EXPORT_LIST)) {
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/).pop();
      if (name) names.add(name);
    }
  }
  return names;
}

const problems = [];
const edges = new Map();
for (const f of files) {
  const out = [];
  for (const m of sources.get(f).matchAll(IMPORT)) {
    const target = normalize(join(dirname(f), m[2]));
    if (!known.has(target)) continue;
    out.push(target);
    const named = /\{([^}]*)\}/.exec(m[1] || '');
    if (!named) continue;
    const have = exportsOf(target);
    for (const part of named[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/)[0];
      if (name && !have.has(name)) problems.push(`${relative('.', f)}: ${relative('.', target)} does not export ${name}`);
    }
  }
  edges.set(f, out);
}

const state = new Map(); // file → 1 while on the path, 2 when done
const stack = [];
function visit(f) {
  state.set(f, 1);
  stack.push(f);
  for (const g of edges.get(f) || []) {
    if (state.get(g) === 1) problems.push(`import circle: ${[...stack.slice(stack.indexOf(g)), g].map((x) => relative('.', x)).join(' → ')}`);
    else if (!state.has(g)) visit(g);
  }
  stack.pop();
  state.set(f, 2);
}
for (const f of files) if (!state.has(f)) visit(f);

if (problems.length) {
  for (const p of problems) console.log(p);
  process.exit(1);
}
console.log(`check-format: ${files.length} modules import only what exists, and no circle`);
