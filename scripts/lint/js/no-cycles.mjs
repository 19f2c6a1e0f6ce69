// Fails when modules import each other in a circle (a → b → … → a). ESLint's own rules cannot
// see across files, and a circle is how two screens end up needing each other to load.
//   node scripts/lint/js/no-cycles.mjs FILE...
// Only static relative imports count (`import … from './x.js'`, `import './x.js'`); a dynamic
// import() loads later and cannot form a circle at load time.
import { readFileSync } from 'node:fs';
import { dirname, normalize, join, relative } from 'node:path';

const files = process.argv.slice(2).map((f) => normalize(f));
const known = new Set(files);
const IMPORT = /^\s*import\s+(?:[^'"]*?\s+from\s+)?['"](\.{1,2}\/[^'"]+)['"]/gm;
const edges = new Map();
for (const f of files) {
  const src = readFileSync(f, 'utf8');
  const out = [];
  for (const m of src.matchAll(IMPORT)) {
    const target = normalize(join(dirname(f), m[1]));
    if (known.has(target)) out.push(target);
  }
  edges.set(f, out);
}

const state = new Map(); // file → 1 while on the path, 2 when done
const stack = [];
const circles = [];
function visit(f) {
  state.set(f, 1);
  stack.push(f);
  for (const g of edges.get(f) || []) {
    if (state.get(g) === 1) circles.push([...stack.slice(stack.indexOf(g)), g]);
    else if (!state.has(g)) visit(g);
  }
  stack.pop();
  state.set(f, 2);
}
for (const f of files) if (!state.has(f)) visit(f);

if (circles.length) {
  for (const c of circles) console.log(`import circle: ${c.map((f) => relative('.', f)).join(' → ')}`);
  process.exit(1);
}
console.log(`no-cycles: ${files.length} modules, no import circle`);
